/*
 * Carries HTTP requests over libcurl and returns either a Response or an Error. A request passes
 * through prepare(), which fills an Exchange and sets the shared options. libcurl then feeds
 * on_header() and on_body() during curl_easy_perform, and the collected Transfer becomes the
 * result. The free send() uses a new handle per call, while Session and DeviceClient keep one
 * handle and reset it before each request so that its connection can be reused. DeviceClient works
 * with a pinned public key instead of the certificate chain, and reports the key it saw. An HTTP
 * status such as 404 counts as an answer, not as an Error.
 */
#include "platform/http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/base64.h"
#include "platform/json_bounded.h"
#include "platform/origin.h"
#include "platform/utf8.h"

namespace molarix::http {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get belong to libcurl's allocator, so they go back through
// curl_free and not delete.
struct CurlText {
    void operator()(char* p) const { curl_free(p); }
};

// Every path that creates a handle calls this first. Threads arriving together wait until the one
// initialisation has finished, so none of them sees a half-initialised libcurl.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes A to Z only and ignores the locale, so bytes of multi-byte characters pass through
// untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Line ends are cut from the back only, which is where a header line carries them. The result is a
// view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

struct Transfer {
    const Request* request = nullptr;
    Response response;
    // True once the blank line after the latest status line has arrived. It separates an answer
    // whose body failed from one that never got that far.
    bool headers_done = false;
    // Set by on_body() when it refuses data, because libcurl itself reports only a generic write
    // error for that.
    bool too_long = false;
};

// libcurl calls this once per header line, and a return value other than the full size would abort
// the transfer. Lines without a colon are skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // Each status line starts an answer of its own (a 100 Continue comes before the real one).
        t.response.headers.clear();
        t.headers_done = false;
    } else if (trim(line).empty()) {
        t.headers_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Checked before appending, so the body never grows beyond max_body. With a limit of 10 and 8
    // bytes held, 2 more are taken but 3 are refused; returning 0 then makes libcurl end the
    // transfer.
    if (t.response.body.size() + n > t.request->max_body) {
        t.too_long = true;
        return 0;
    }
    t.response.body.append(data, n);
    return n;
}

#ifdef MOLARIX_TEST_HOOKS
// Test builds: MOLARIX_TEST_CA_FILE names one more CA to trust, on top of the system's.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void*) {
    const char* file = std::getenv("MOLARIX_TEST_CA_FILE");
    if (!file || !*file) return CURLE_OK;
    FILE* f = std::fopen(file, "r");
    if (!f) return CURLE_SSL_CACERT_BADFILE;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return CURLE_SSL_CACERT_BADFILE;
    // The store takes a reference of its own, so the local one is released right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), cert);
    X509_free(cert);
    return CURLE_OK;
}
#endif

// Continues a query the address already has: "/a?x=1" with k=v becomes "/a?x=1&k=v", while "/a"
// becomes "/a?k=v". Only the pairs from `query` are encoded here; r.url is taken as it stands.
std::string full_url(const Request& r) {
    std::string url = r.url;
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : r.query) {
        url += sep;
        url += form_encode(k) + "=" + form_encode(v);
        sep = '&';
    }
    return url;
}

}  // namespace

// Encodes by the form rules, byte by byte: a space becomes "+", and a two-byte character such as
// C3 A9 becomes "%C3%A9". The same encoding serves query strings and form bodies.
std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // As a signed char, a byte above 7F would be negative and index outside HEX below.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

// Writes compact JSON. Invalid UTF-8 in a string is replaced instead of making dump() throw.
void json_body(Request& request, const nlohmann::json& body) {
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.content_type = "application/json";
}

void form_body(Request& request, const Fields& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        // An empty `out` can only mean the first pair, since even an empty name and value add "=".
        if (!out.empty()) out += '&';
        out += form_encode(k) + "=" + form_encode(v);
    }
    request.body = std::move(out);
    request.content_type = "application/x-www-form-urlencoded";
}

// Compares names without regard to case and returns all matches in order of arrival, so a header
// sent twice yields two values and a missing one an empty vector.
std::vector<std::string> Response::header_values(std::string_view name) const {
    std::vector<std::string> out;
    const std::string wanted = ascii_lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (ascii_lower(k) == wanted) out.push_back(v);
    return out;
}

std::string Response::text() const { return utf8::lossy(body); }

std::optional<nlohmann::json> Response::json() const {
    auto parsed = json_bounded::parse(body);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

namespace {

// What one transfer needs alive until curl_easy_perform returns; libcurl keeps pointers into it.
struct Exchange {
    Transfer t;
    char errors[CURL_ERROR_SIZE] = {};
    std::string url;
    std::unique_ptr<curl_slist, ListDeleter> headers;

    // Declaring the copy operations deleted also rules out moving, so the addresses given to
    // libcurl stay valid for as long as the object lives.
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
};

// A kept-open connection that the server closes after reading a whole request makes libcurl send
// the request again on a new one by itself: for an upload, a second copy on the server. Handed
// over piece by piece instead of as one buffer, the body cannot go out again without a rewind,
// and the rewind is refused once any of it went out: the closed connection is the caller's error.
struct OnceBody {
    // The part not yet handed over, a view into the request's body; the request must outlive the
    // transfer.
    std::string_view rest;
    bool started = false;
};

// Hands over the next piece and shortens `rest` by it: 20000 bytes through a 16384-byte buffer go
// as 16384 and then 3616. Once nothing is left it returns 0, which libcurl takes as the end.
size_t read_once(char* buffer, size_t size, size_t count, void* user) {
    auto& body = *static_cast<OnceBody*>(user);
    const size_t n = std::min(size * count, body.rest.size());
    std::memcpy(buffer, body.rest.data(), n);
    body.rest.remove_prefix(n);
    body.started = body.started || n > 0;
    return n;
}

// While nothing has been read, `rest` is still the whole body, so agreeing to a rewind needs no
// work.
int rewind_never(void* user, curl_off_t, int) {
    return static_cast<OnceBody*>(user)->started ? CURL_SEEKFUNC_CANTSEEK : CURL_SEEKFUNC_OK;
}

// Sets the options every request shares: address, headers, method and body, time bounds and the
// answer's collectors. Whom the request goes to (proxy, certificate check, agent) is the caller's.
std::expected<void, Error> prepare(CURL* c, const Request& request, Exchange& x, OnceBody* once = nullptr) {
    x.t.request = &request;
    x.url = full_url(request);

    std::vector<std::string> lines{"Expect:"};  // no 100-continue round trip before a body
    if (!request.content_type.empty()) lines.push_back("Content-Type: " + request.content_type);
    for (const auto& [k, v] : request.headers) lines.push_back(k + ": " + v);
    for (const auto& line : lines) {
        // A line break in a value would smuggle in headers of its own.
        curl_slist* head = line.find_first_of("\r\n") == std::string::npos ? curl_slist_append(x.headers.get(), line.c_str()) : nullptr;
        if (!head) return std::unexpected(Error{.text = "cannot create an HTTP client"});
        // curl_slist_append returns the head of the list, which stays the same after the first
        // call, so ownership is taken once. If a later line fails, the lines so far are freed with
        // the Exchange.
        if (!x.headers) x.headers.reset(head);
    }

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.errors);
    curl_easy_setopt(c, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as an ordinary 3xx answer.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl reads these through variable arguments and expects a long, hence the casts. A total
    // timeout of 0 means no limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, x.headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x.t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x.t);
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // This replaces only the verb on the request line. CURLOPT_POST still decides how the body
        // is sent, so a PUT travels as a POST under another name.
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The size is given explicitly so that a body containing zero bytes is sent whole.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (once) {
            once->rest = request.body;
            curl_easy_setopt(c, CURLOPT_READFUNCTION, read_once);
            curl_easy_setopt(c, CURLOPT_READDATA, once);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, rewind_never);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, once);
        } else {
            // libcurl does not copy this buffer, so request.body must stay unchanged until the
            // transfer ends.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        }
    }
    return {};
}

// An empty proxy switches off every proxy, the environment's included.
void no_proxy(CURL* c) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
}

// Expects a new or freshly reset handle, since options left from another request would still
// apply. With `once`, the body is read piece by piece through read_once().
std::expected<Response, Error> perform(CURL* c, const Request& request, OnceBody* once = nullptr) {
    Exchange x;
    if (auto prepared = prepare(c, request, x, once); !prepared) return std::unexpected(std::move(prepared.error()));
    if (request.proxy == Proxy::None) no_proxy(c);
    const std::string& agent = request.user_agent.empty() ? USER_AGENT : request.user_agent;
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef MOLARIX_TEST_HOOKS
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
#endif

    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
        x.t.response.status = static_cast<int>(status);
        return std::move(x.t.response);
    }
    Error error;
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // The length limit comes first because libcurl's own text would speak of a failed write. Its
    // error buffer can be empty, in which case the general text for the code is used.
    error.text = x.t.too_long ? "the answer is too long" : (x.errors[0] ? std::string(x.errors) : curl_easy_strerror(code));
    // A status alone is not enough, as it is known from the first line on. If the connection
    // breaks after a 200 and its complete headers, the caller gets BodyFailed with 200 and can
    // tell that the server did answer.
    if (status != 0 && x.t.headers_done) {
        error.failure = Failure::BodyFailed;
        error.status = static_cast<int>(status);
    }
    return std::unexpected(std::move(error));
}

}  // namespace

std::expected<Response, Error> send(const Request& request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(Error{.text = "cannot create an HTTP client"});
    return perform(curl.get(), request);
}

Session::Session() = default;
Session::~Session() {
    if (handle_) curl_easy_cleanup(handle_);
}

// Creates the handle at the first request and tries again at the next one if that failed. No lock
// is taken, so calls on one Session must not overlap.
std::expected<Response, Error> Session::send(const Request& request) {
    global_init();
    if (!handle_) handle_ = curl_easy_init();
    if (!handle_) return std::unexpected(Error{.text = "cannot create an HTTP client"});
    // Every option of the last request goes; the open connection and the loaded CA store stay.
    curl_easy_reset(handle_);
    OnceBody once;
    return perform(handle_, request, &once);
}

std::optional<std::string> origin_of(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::unique_ptr<char, CurlText> owned(value);
        return std::string(value);
    };
    const auto scheme = part(CURLUPART_SCHEME, 0);
    const auto host = part(CURLUPART_HOST, 0);
    if (!scheme || !host || host->empty()) return std::nullopt;
    std::string origin = ascii_lower(*scheme) + "://" + ascii_lower(*host);
    // With this flag the default port is reported as missing, so an address that spells it out and
    // one that omits it give the same origin.
    if (const auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) origin += ":" + *port;
    return origin;
}

namespace {

// "sha256//<base64>" of the DER public key of a PEM certificate, the form libcurl pins.
std::string key_pin(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return {};
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself, and it is freed below before the
    // digest's result is checked. The key is only borrowed from `cert`.
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
    if (len <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return {};
    return "sha256//" + base64::encode(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
}

// The key of the server's own certificate from the chain libcurl gathered, when it gathered one.
std::string peer_key_pin(CURL* c) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return {};
    // Entry 0 is the server's own certificate; the others are its issuers. The list belongs to the
    // handle and is not freed here.
    for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
        const std::string_view line = field->data;
        if (line.starts_with("Cert:")) return key_pin(line.substr(5));
    }
    return {};
}

}  // namespace

// Kept behind a pointer so that a DeviceClient can be moved although a mutex cannot. The mutex
// covers both the use of `curl` and access to `peer_key`.
struct DeviceClient::Handle {
    std::mutex mutex;
    std::unique_ptr<CURL, CurlDeleter> curl;
    std::string pinned_key;
    std::string peer_key;
};

DeviceClient::DeviceClient(std::string pinned_key) : handle_(std::make_unique<Handle>()) {
    global_init();
    handle_->curl.reset(curl_easy_init());
    handle_->pinned_key = std::move(pinned_key);
}

DeviceClient::~DeviceClient() = default;
DeviceClient::DeviceClient(DeviceClient&&) noexcept = default;
DeviceClient& DeviceClient::operator=(DeviceClient&&) noexcept = default;

// False when libcurl gave no handle, and also for a client that has been moved from.
bool DeviceClient::valid() const { return handle_ && handle_->curl; }

// Waits for a running send(), which holds the lock for its whole transfer.
std::string DeviceClient::peer_key() const {
    if (!handle_) return {};
    std::lock_guard lock(handle_->mutex);
    return handle_->peer_key;
}

// Requests from several threads run one after another. Unlike perform(), a body that breaks off
// after complete headers still gives a Response, marked by body_complete.
std::expected<Response, Error> DeviceClient::send(const Request& request) {
    if (!valid()) return std::unexpected(Error{.text = "cannot create an HTTP client"});
    std::lock_guard lock(handle_->mutex);
    CURL* c = handle_->curl.get();
    // A reset clears the options of the previous request but keeps its open connection.
    curl_easy_reset(c);

    Exchange x;
    if (auto prepared = prepare(c, request, x); !prepared) return std::unexpected(std::move(prepared.error()));
    const bool https = x.url.starts_with("https:");
    no_proxy(c);
    curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // libcurl checks a pin during the handshake, before a byte of the request is sent; without
    // one, the key shown is gathered so that the caller can pin it.
    const bool pinned = !handle_->pinned_key.empty();
    if (https && pinned) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, handle_->pinned_key.c_str());
    if (https && !pinned) curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
    // The request line carries the path exactly as given: a digest answer covers it byte for byte.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);

    const CURLcode code = curl_easy_perform(c);
    // Done before the outcome is examined, so a gathered key is kept even if the transfer failed
    // later. When none was gathered, the last known one stays.
    if (https) {
        if (pinned) handle_->peer_key = handle_->pinned_key;
        else if (auto key = peer_key_pin(c); !key.empty()) handle_->peer_key = std::move(key);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK || (status != 0 && x.t.headers_done)) {
        x.t.response.status = static_cast<int>(status);
        if (code != CURLE_OK) {
            // The part received is dropped so that it cannot pass for the whole body; a 401 that
            // breaks off still arrives as a 401 with its headers.
            x.t.response.body.clear();
            x.t.response.body_complete = false;
        }
        return std::move(x.t.response);
    }
    Error error;
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // Lets the caller tell a server showing a different key from one that could not be reached.
    error.key_changed = code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
    error.text = x.errors[0] ? std::string(x.errors) : curl_easy_strerror(code);
    return std::unexpected(std::move(error));
}

}  // namespace molarix::http
