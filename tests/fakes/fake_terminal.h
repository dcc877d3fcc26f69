#pragma once

// A stand-in for an attendance terminal's management interface: HTTP and HTTPS (self-signed
// certificate) on one address, digest authentication checked for real against its password, a
// scripted reply per request line, every request recorded. Run it on 127.0.0.1 with random
// ports, or inside a test's network namespace on a LAN address at ports 80 and 443, where the
// program looks for terminals.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_crm.h"

namespace httplib {
class Server;
}

namespace molarix::fakes {

struct FakeTerminalOptions {
    std::string address = "127.0.0.1";
    int http_port = 0;   // 0: a free port; -1: no http server
    int https_port = 0;  // 0: a free port; -1: no https server
    std::string password = "Admin12345";
    std::string serial = "AT300F20230101V0102AB1234567";
    std::string model = "AT-300F";
    std::string name = "Reception";
    std::string mac = "a4:d5:c2:01:02:03";
};

class FakeTerminal {
public:
    explicit FakeTerminal(FakeTerminalOptions options = {});
    ~FakeTerminal();
    FakeTerminal(const FakeTerminal&) = delete;
    FakeTerminal& operator=(const FakeTerminal&) = delete;

    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    const FakeTerminalOptions& options() const { return options_; }
    // "sha256//<base64>" of the certificate's public key, the form the program pins.
    const std::string& key_pin() const { return key_pin_; }

    // Replies for "METHOD /path?query" exactly as requested: scripted ones first, in order, then
    // the standing one; a request line with neither gets 404. GET /ISAPI/System/deviceInfo
    // stands ready with the options' device.
    void script(const std::string& request_line, Reply reply);
    void answer(const std::string& request_line, Reply reply);
    // Replies made from each request (its body, say) for a request line that has no scripted
    // reply left; it takes the place of a standing one.
    void respond(const std::string& request_line, std::function<Reply(const Received&)> make);

    // Digest. Every request needs a valid Authorization for the current nonce unless auth is off.
    // The challenge values sent with each 401 are these, "{nonce}" replaced by the current nonce
    // and "{stale}" by "true" after rotate_nonce() until a request with the new nonce succeeds.
    void set_auth(bool on);
    void set_password(std::string password);
    void set_challenges(std::vector<std::string> values);
    void rotate_nonce();
    // Answer the next n requests 401 whatever they carry (challenges as above).
    void refuse_next(int n);
    std::string nonce();

    std::vector<Received> received();
    // The scheme ("http" or "https") each received request came in on, in the same order.
    std::vector<std::string> schemes();
    void clear_received();

    static std::string device_info_xml(const FakeTerminalOptions& options);

private:
    Reply reply_for(const Received& request);
    bool authorized(const Received& request);
    Reply challenge_reply();

    FakeTerminalOptions options_;
    std::string key_pin_;
    int http_port_ = -1;
    int https_port_ = -1;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<httplib::Server> https_;
    std::thread http_thread_;
    std::thread https_thread_;

    std::mutex mutex_;
    bool auth_ = true;
    std::vector<std::string> challenges_;
    std::string nonce_;
    bool stale_ = false;
    int refuse_ = 0;
    std::map<std::string, std::deque<Reply>> script_;
    std::map<std::string, Reply> standing_;
    std::map<std::string, std::function<Reply(const Received&)>> responders_;
    std::vector<Received> received_;
    std::vector<std::string> schemes_;
};

// The digest response a client must send, computed the textbook way (RFC 2617, MD5), for tests
// that check a header by value.
std::string expected_digest_response(const std::string& password, const std::string& realm, const std::string& nonce,
                                     const std::string& method, const std::string& uri, const std::string& nc,
                                     const std::string& cnonce, const std::string& qop);

// The parameters of a "Digest a=b, c="d"" header value; names in lower case.
std::map<std::string, std::string> digest_params(const std::string& header);

}  // namespace molarix::fakes
