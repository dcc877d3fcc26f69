/*
 * Serves HTTP, HTTPS or both and answers like a device guarded by digest authentication. A request
 * first goes through authorized; if it fails there it gets a 401 with the current challenges,
 * otherwise reply_for picks a reply by its exact request line. It is then recorded together with
 * the scheme it came by. Both listeners share one handler and one state under mutex_, so a nonce
 * from one is good on the other, and a change made by the test counts from the next request on.
 */
#include "fake_terminal.h"

#include <atomic>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace molarix::fakes {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake terminal: ") + what);
}

std::string md5(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high half first: 0x3f gives "3" and "f". The 16 bytes of an
    // MD5 digest make 32 characters.
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 15]);
    }
    return out;
}

std::string base64(const unsigned char* bytes, int n) {
    // Every started group of 3 bytes takes 4 characters, plus one for the terminating zero
    // EVP_EncodeBlock writes. For 32 bytes that is 4 * 11 + 1 = 45, cut to 44 below.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, n);
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string fresh_nonce() {
    // The counter keeps nonces different even if two clock readings are equal; it is atomic
    // because threads may ask at the same time.
    static std::atomic<int> counter{0};
    return md5("nonce:" + std::to_string(counter++) + ":" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// A self-signed certificate, as terminals carry.
struct Identity {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void make_self_signed(Identity& id) {
    check(id.key && id.cert, "keys");
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("terminal"), -1, -1, 0);
    // Issuer and subject are the same name, so the subject has to be filled in before it is
    // copied.
    X509_set_issuer_name(id.cert, name);
    check(X509_sign(id.cert, id.key, EVP_sha256()) > 0, "signing");
}

// Builds a pin in the form libcurl takes for a pinned public key: the SHA-256 of the key's DER
// encoding in base64. It depends on the key alone, not on the certificate's name or dates.
std::string pin_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, which is why it is freed below with
    // OPENSSL_free.
    const int len = i2d_PUBKEY(key, &der);
    check(len > 0, "public key");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return "sha256//" + base64(digest, static_cast<int>(digest_len));
}

}  // namespace

// Computes the answer a client must give to an MD5 digest challenge. The user name is fixed to
// "admin", the same one authorized insists on.
std::string expected_digest_response(const std::string& password, const std::string& realm, const std::string& nonce,
                                     const std::string& method, const std::string& uri, const std::string& nc,
                                     const std::string& cnonce, const std::string& qop) {
    const std::string ha1 = md5("admin:" + realm + ":" + password);
    const std::string ha2 = md5(method + ":" + uri);
    // Without qop the older, shorter form applies, and nc and cnonce play no part.
    if (qop.empty()) return md5(ha1 + ":" + nonce + ":" + ha2);
    return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

// Splits a Digest header into parameters with lower-case names: "Digest qop=auth, nc=00000001"
// gives qop and nc with their values. Another scheme gives an empty map, and a repeated name keeps
// its last value.
std::map<std::string, std::string> digest_params(const std::string& header) {
    std::map<std::string, std::string> params;
    if (header.rfind("Digest ", 0) != 0) return params;
    // Skips the 7 characters of "Digest ".
    size_t i = 7;
    while (i < header.size()) {
        while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
        const size_t eq = header.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = header.substr(i, eq - i);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        std::string value;
        if (i < header.size() && header[i] == '"') {
            // A quoted value runs to the next quote, so it may contain commas, as a uri can.
            const size_t close = header.find('"', i + 1);
            // With no closing quote, close is npos and the length stays huge, so substr takes the
            // rest of the header.
            value = header.substr(i + 1, close - i - 1);
            i = close == std::string::npos ? header.size() : close + 1;
        } else {
            const size_t comma = header.find(',', i);
            value = header.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
            i = comma == std::string::npos ? header.size() : comma;
        }
        params[name] = value;
    }
    return params;
}

std::string FakeTerminal::device_info_xml(const FakeTerminalOptions& o) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeviceInfo version=\"2.0\">\n<deviceName>" + o.name +
           "</deviceName>\n<model>" + o.model + "</model>\n<serialNumber>" + o.serial + "</serialNumber>\n<macAddress>" +
           o.mac + "</macAddress>\n<firmwareVersion>V3.2.30</firmwareVersion>\n<firmwareReleasedDate>build 230101</firmwareReleasedDate>\n</DeviceInfo>";
}

FakeTerminal::FakeTerminal(FakeTerminalOptions options) : options_(std::move(options)), nonce_(fresh_nonce()) {
    // The placeholders are filled in for each 401, so a nonce changed later needs no new challenge
    // text.
    challenges_ = {R"(Digest realm="terminal", qop="auth", nonce="{nonce}", stale="{stale}")"};
    Reply info(200, device_info_xml(options_));
    info.content_type = "application/xml";
    standing_["GET /ISAPI/System/deviceInfo"] = info;

    auto handler = [this](const char* scheme, const httplib::Request& req, httplib::Response& res) {
        Received r{req.method, req.path, "", {}, req.body};
        if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        // Decided before r is moved into the records. The functions called here lock mutex_
        // themselves, so it must not be held at this point.
        Reply reply = authorized(r) ? reply_for(r) : challenge_reply();
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(r));
            schemes_.push_back(scheme);
        }
        // Slept without the lock, so other requests go on meanwhile. Destroying the terminal does
        // not cut it short.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        write_reply(reply, res);
    };
    auto start = [&](std::unique_ptr<httplib::Server>& server, std::thread& thread, int wanted) {
        const char* scheme = server.get() == https_.get() ? "https" : "http";
        // Captures by value because handler and scheme are locals, gone by the time requests
        // arrive.
        const auto route = [handler, scheme](const httplib::Request& req, httplib::Response& res) { handler(scheme, req, res); };
        const std::string any = ".*";
        server->Get(any, route);
        server->Post(any, route);
        server->Put(any, route);
        server->Delete(any, route);
        // Zero asks for any free port, and a positive number for exactly that one. A negative
        // option never gets here, as the listener is then left out.
        int port = wanted;
        if (wanted == 0) port = server->bind_to_any_port(options_.address);
        else check(server->bind_to_port(options_.address, wanted), "bind");
        check(port > 0, "bind");
        thread = std::thread([s = server.get()] { s->listen_after_bind(); });
        // Waits up to 500 * 2 ms = 1 s for the listener to come up.
        for (int i = 0; i < 500 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return port;
    };
    if (options_.http_port >= 0) {
        http_ = std::make_unique<httplib::Server>();
        http_port_ = start(http_, http_thread_, options_.http_port);
    }
    if (options_.https_port >= 0) {
        Identity id;
        make_self_signed(id);
        // The key lives only in this block, so its pin is taken now; the server keeps its own
        // references to the key and the certificate.
        key_pin_ = pin_of(id.key);
        https_ = std::make_unique<httplib::SSLServer>(id.cert, id.key);
        check(https_->is_valid(), "TLS server");
        https_port_ = start(https_, https_thread_, options_.https_port);
    }
}

FakeTerminal::~FakeTerminal() {
    // listen_after_bind returns only once its server is stopped, so the joins have to follow.
    if (http_) http_->stop();
    if (https_) https_->stop();
    if (http_thread_.joinable()) http_thread_.join();
    if (https_thread_.joinable()) https_thread_.join();
}

void FakeTerminal::script(const std::string& request_line, Reply reply) {
    std::lock_guard lock(mutex_);
    // Each request line has its own queue, keyed for example "GET /ISAPI/System/deviceInfo", with
    // "?" and the raw query added when there is one.
    script_[request_line].push_back(std::move(reply));
}

void FakeTerminal::answer(const std::string& request_line, Reply reply) {
    std::lock_guard lock(mutex_);
    standing_[request_line] = std::move(reply);
}

// The function runs on a server thread without mutex_ held, perhaps for two requests at once, so
// it must guard any state it shares.
void FakeTerminal::respond(const std::string& request_line, std::function<Reply(const Received&)> make) {
    std::lock_guard lock(mutex_);
    responders_[request_line] = std::move(make);
}

void FakeTerminal::set_auth(bool on) {
    std::lock_guard lock(mutex_);
    auth_ = on;
}

void FakeTerminal::set_password(std::string password) {
    std::lock_guard lock(mutex_);
    options_.password = std::move(password);
}

void FakeTerminal::set_challenges(std::vector<std::string> values) {
    std::lock_guard lock(mutex_);
    challenges_ = std::move(values);
}

// Answers made with the old nonce fail from now on, and challenges say stale="true" until a client
// answers correctly with the new one.
void FakeTerminal::rotate_nonce() {
    std::lock_guard lock(mutex_);
    nonce_ = fresh_nonce();
    stale_ = true;
}

void FakeTerminal::refuse_next(int n) {
    std::lock_guard lock(mutex_);
    // Replaces what is left of an earlier count; it does not add to it.
    refuse_ = n;
}

std::string FakeTerminal::nonce() {
    std::lock_guard lock(mutex_);
    return nonce_;
}

std::vector<Received> FakeTerminal::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> FakeTerminal::schemes() {
    std::lock_guard lock(mutex_);
    return schemes_;
}

void FakeTerminal::clear_received() {
    std::lock_guard lock(mutex_);
    // Both lists are cleared together because they match index by index.
    received_.clear();
    schemes_.clear();
}

bool FakeTerminal::authorized(const Received& r) {
    std::lock_guard lock(mutex_);
    // Comes before the other checks, so it refuses even correct credentials and works with
    // authentication switched off.
    if (refuse_ > 0) {
        --refuse_;
        return false;
    }
    if (!auth_) return true;
    const auto header = r.header("Authorization");
    if (!header) return false;
    // Not const because [] inserts an empty string for a missing parameter, which then simply
    // fails to match.
    auto p = digest_params(*header);
    if (p["username"] != "admin" || p["nonce"] != nonce_) return false;
    // The signed uri must include the query as sent: path /a with query b=1 has to appear as
    // "/a?b=1".
    const std::string uri = r.query.empty() ? r.path : r.path + "?" + r.query;
    if (p["uri"] != uri) return false;
    // The realm comes from the client's header, so any realm a test puts into its challenges
    // works. An empty qop selects the older formula.
    const bool ok = p["response"] == expected_digest_response(options_.password, p["realm"], nonce_, r.method, uri,
                                                              p["nc"], p["cnonce"], p["qop"]);
    if (ok) stale_ = false;
    return ok;
}

Reply FakeTerminal::challenge_reply() {
    std::lock_guard lock(mutex_);
    Reply reply(401, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userCheck><statusValue>401</statusValue></userCheck>");
    reply.content_type = "application/xml";
    // Copied by value, so the stored text keeps its placeholders for the next 401.
    for (std::string value : challenges_) {
        // Repeats until no placeholder is left. This ends because neither a hex nonce nor "true"
        // or "false" contains one.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{nonce}", nonce_},
                                       {"{stale}", stale_ ? "true" : "false"}})
            for (auto at = value.find(from); at != std::string::npos; at = value.find(from))
                value.replace(at, from.size(), to);
        reply.header("WWW-Authenticate", value);
    }
    return reply;
}

// Tries the queued replies first, then the function set for the line, then the standing answer,
// and ends with a 404.
Reply FakeTerminal::reply_for(const Received& r) {
    const std::string line = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
    std::unique_lock lock(mutex_);
    // An emptied queue stays in the map, so it is passed over and the line falls back to its other
    // answers.
    if (auto it = script_.find(line); it != script_.end() && !it->second.empty()) {
        Reply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
    }
    if (auto it = responders_.find(line); it != responders_.end()) {
        // The function is copied and the lock released before the call, so it may use this
        // terminal's own methods, such as rotate_nonce, without deadlock.
        const auto make = it->second;
        lock.unlock();
        return make(r);
    }
    // Returned as a copy, so a standing answer serves any number of requests.
    if (auto it = standing_.find(line); it != standing_.end()) return it->second;
    Reply missing(404, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus><statusCode>4</statusCode>"
                       "<statusString>Invalid Operation</statusString><subStatusCode>notSupport</subStatusCode></ResponseStatus>");
    missing.content_type = "application/xml";
    return missing;
}

}  // namespace molarix::fakes
