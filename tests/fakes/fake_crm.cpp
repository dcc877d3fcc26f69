/*
 * Serves HTTPS on a loopback port with a certificate from a CA it makes at start, records requests
 * and answers them from a queue. The constructor makes both certificates, writes the CA to a
 * temporary file, binds the port and starts the listening thread. For each request the handler
 * stores a copy, takes the next reply, waits out its delay and writes it. Handlers and the test
 * share the queue, the fallback, the records and the stop flag under one mutex, and a condition
 * variable lets the destructor end a delay early.
 */
#include "fake_crm.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace molarix::fakes {
namespace {

struct Key {
    // Null if generation fails, so the constructor of FakeCrm checks it before use; freeing null
    // does nothing.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ~Key() { EVP_PKEY_free(key); }
};
struct Cert {
    X509* cert = X509_new();
    ~Cert() { X509_free(cert); }
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake CRM: ") + what);
}

// The value "hash" is worked out from the public key of cert, so that key must be set before this
// is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext && X509_add_ext(cert, ext, -1) == 1, "certificate extension");
    // X509_add_ext stored a copy, so this one still has to be freed.
    X509_EXTENSION_free(ext);
}

// With no issuer the certificate signs itself and becomes the CA; with one it becomes a server
// certificate for the loopback address.
void make_cert(X509* cert, EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until a day ahead, so a slightly wrong clock does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // When self-signed, this copies the certificate's own subject, so the name has to be filled in
    // first.
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
    X509* signer = issuer ? issuer : cert;
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients match an IP address against this entry, not against the common name.
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers everything set above. It returns the
    // signature's size, hence the test for more than zero.
    check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
}

std::string write_pem(X509* cert) {
    // A writable array, since mkstemp puts the real name in place of the X characters. The file
    // stays until the destructor of FakeCrm removes it.
    char path[] = "/tmp/molarix-test-ca-XXXXXX";
    const int fd = mkstemp(path);
    check(fd >= 0, "CA file");
    FILE* f = fdopen(fd, "w");
    check(f && PEM_write_X509(f, cert) == 1, "CA file");
    // Flushes the text and closes fd as well, so the file is complete before its path is returned.
    std::fclose(f);
    return path;
}

}  // namespace

std::optional<std::string> Received::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

void write_reply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    if (reply.cut_body) {
        // The provider runs after this function has returned, so it shares ownership of a copy
        // instead of referring to reply.
        auto body = std::make_shared<std::string>(reply.body);
        res.set_content_provider(body->size() * 2 + 16, reply.content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The first call sends half the body. The next one comes with
                                     // a higher offset and returns false, which breaks the reply
                                     // off short of the announced length.
                                     if (offset == 0) sink.write(body->data(), body->size() / 2);
                                     return offset == 0;
                                 });
    } else {
        res.set_content(reply.body, reply.content_type);
    }
}

FakeCrm::FakeCrm() {
    Key ca_key, server_key;
    Cert ca, leaf;
    check(ca_key.key && server_key.key && ca.cert && leaf.cert, "keys");
    make_cert(ca.cert, ca_key.key, "Molarix Test CA", 1, nullptr, nullptr);
    make_cert(leaf.cert, server_key.key, "127.0.0.1", 2, ca.cert, ca_key.key);
    ca_file_ = write_pem(ca.cert);

    // The server's TLS context holds its own references, so the local keys and certificates may be
    // freed when the constructor ends.
    server_ = std::make_unique<httplib::SSLServer>(leaf.cert, server_key.key);
    check(server_->is_valid(), "TLS server");
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Received r{req.method, req.path, "", {}, req.body};
        // Taken from the raw target, so the query stays exactly as sent, with its percent escapes.
        if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        {
            // Recorded before the delay, so a request whose client gives up is still seen. The
            // lock must be released before next_reply, which takes the same mutex.
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(r));
        }
        Reply reply = next_reply();
        if (!wait(reply.delay)) return;
        write_reply(reply, res);
    };
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Delete(any, handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    check(port_ > 0, "bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Gives the listening thread up to 500 * 2 ms = 1 s to come up before the test uses the
    // server.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeCrm::~FakeCrm() {
    {
        // Setting the flag under the mutex means a handler about to sleep cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // Comes before the join, which would otherwise last until the delays of pending replies had
    // run out.
    stopping_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    std::remove(ca_file_.c_str());
}

std::string FakeCrm::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeCrm::script(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void FakeCrm::set_fallback(Reply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(reply);
}

std::vector<Received> FakeCrm::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

Reply FakeCrm::next_reply() {
    std::lock_guard lock(mutex_);
    // The fallback is copied and stays for later requests, while a scripted reply is used up.
    if (script_.empty()) return fallback_;
    Reply r = std::move(script_.front());
    script_.pop_front();
    return r;
}

bool FakeCrm::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // The mutex is released while waiting, so other requests and script() are not held up. The
    // result is false when the server is stopping.
    stopping_.wait_for(lock, delay, [this] { return stopped_; });
    return !stopped_;
}

}  // namespace molarix::fakes
