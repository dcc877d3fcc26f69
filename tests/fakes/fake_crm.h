#pragma once

// A local stand-in for the CRM server (or any HTTPS peer): HTTPS on 127.0.0.1 at a random port,
// with a certificate from a CA made at start and written to a file, so that a test-hooks build
// trusts it through MOLARIX_TEST_CA_FILE. Records every request; answers from a script.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Response;
}

namespace molarix::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Received {
    std::string method;
    std::string path;
    std::string query;  // the raw text after "?"
    Fields headers;
    std::string body;   // raw bytes as sent

    // The first value of a header (name without letter case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    Reply(int status_ = 200, std::string body_ = {}) : status(status_), body(std::move(body_)) {}
    Reply& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Reply& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
    Reply& cut() {
        cut_body = true;
        return *this;
    }

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Fields headers;
    std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
    bool cut_body = false;               // announce more than the body, send half, close
};

// Writes `reply` (status, headers, body or a cut body) into a cpp-httplib response.
void write_reply(const Reply& reply, httplib::Response& res);

class FakeCrm {
public:
    FakeCrm();
    ~FakeCrm();
    FakeCrm(const FakeCrm&) = delete;
    FakeCrm& operator=(const FakeCrm&) = delete;

    std::string origin() const;             // "https://127.0.0.1:<port>"
    const std::string& ca_file() const { return ca_file_; }

    // Replies are used in order; when none is left, `fallback` answers.
    void script(Reply reply);
    void set_fallback(Reply reply);
    std::vector<Received> received();

private:
    Reply next_reply();
    bool wait(std::chrono::milliseconds delay);

    std::string ca_file_;
    int port_ = 0;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::deque<Reply> script_;
    Reply fallback_;
    std::vector<Received> received_;
};

}  // namespace molarix::fakes
