/*
 * Follows a queued shot from its file through the upload to the three places where the outcome
 * shows: the file kept or removed, the journal, and the notification. Most tests store a key,
 * script a reply, queue a file and deliver it on the test's own thread, so results can be read
 * straight away. Those that deliver in the background poll with a deadline and then take the
 * delivery lock, so that no pass is still using the fixture when it is destroyed. A small socket
 * server stands in where a connection has to close without an answer.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "crm_fixture.h"
#include "xray/delivery.h"
#include "xray/journal.h"
#include "xray/queue.h"

namespace molarix::xray {
namespace {

using namespace std::chrono_literals;

const Shot SHOT{"dentwin", "1234", "Петрова", "Анна", "female", "2024-01-05T14:30", "IMG1", "QUJD"};

class Delivery : public testing::WithCrm {
protected:
    // On a failed write this records the failure and returns an empty path, so the test carries on
    // and reports its other checks.
    std::filesystem::path queue(const std::string& clinic = "c1", const Shot& shot = SHOT) {
        auto path = write_queue_file(state, clinic, shot);
        EXPECT_TRUE(path);
        return path.value_or("");
    }
};

// Only status 200 with ok set to true counts as delivered. Other replies in the table fall in two
// groups: 201, 302, 408, 429, 503, unusable 200 bodies and the device errors keep the file for a
// retry, while the remaining 4xx replies are final and remove it. The status outranks the body for
// 408, which stays queued even with an error code that is final under 413.
TEST_F(Delivery, OutcomeOfEveryReply) {
    store_key();
    const std::string later = ", повторю через минуту";
    const std::string label = "Петрова Анна";
    // Flags must be JSON booleans. With duplicate as the string "true" and patientCreated as 1,
    // both count as unset and the shot is reported as added to an existing card; ok as a string is
    // not a success at all.
    const struct {
        fakes::Reply reply;
        bool removed;
        std::string status;
        // The number of matching patients is taken from the reply when it is an integer that fits,
        // so 3 and even -4 appear as sent. When it is absent, fractional (3.5) or too large for a
        // signed 64-bit integer, the text says 2.
        std::string message;
        // A "*" is shorthand for the label, a colon and the row's own message.
        std::string notification;  // empty: none
    } cases[] = {
        {{200, R"({"ok":true,"duplicate":true,"patientCreated":true})"}, true, "duplicate", "уже был в карточке", ""},
        {{200, R"({"ok":true,"patientCreated":true})"}, true, "ok", "новая карточка", "Снимок загружен: " + label},
        {{200, R"({"ok":true,"duplicate":"true","patientCreated":1})"}, true, "ok", "добавлен в карточку",
         "Снимок загружен: " + label},
        {{200, R"({"ok":"true"})"}, false, "queued", "сервер ответил 200" + later, ""},
        {{200, ""}, false, "queued", "сервер ответил 200" + later, ""},
        {{201, R"({"ok":true})"}, false, "queued", "сервер ответил 201" + later, ""},
        {{302, ""}, false, "queued", "сервер ответил 302" + later, ""},
        {{408, R"({"error":"image_too_large"})"}, false, "queued", "сервер ответил 408" + later, ""},
        {{429, ""}, false, "queued", "сервер ответил 429" + later, ""},
        {{503, "<html>down</html>"}, false, "queued", "сервер ответил 503" + later, ""},
        {{403, R"({"error":"device_revoked"})"}, false, "queued", std::string(REVOKED) + later, ""},
        {{401, R"({"error":"device_unknown"})"}, false, "queued", std::string(REVOKED) + later, ""},
        {{409, R"({"error":"device_clinic_mismatch"})"}, false, "queued", std::string(CLINIC_MISMATCH) + later, ""},
        {{413, R"({"error":"image_too_large"})"}, true, "error", "Снимок слишком большой",
         label + ": Снимок слишком большой"},
        {{404, R"({"error":"clinic_not_found"})"}, true, "error", "Клиника не найдена", label + ": Клиника не найдена"},
        {{409, R"({"error":"ambiguous_patient"})"}, true, "error",
         "В Molarix 2 пациента с таким именем — снимок не привязан, добавьте его в карточку вручную",
         label + ": В Molarix 2 пациента с таким именем — снимок не привязан, добавьте его в карточку вручную"},
        {{409, R"({"error":"ambiguous_patient","matches":3})"}, true, "error",
         "В Molarix 3 пациента с таким именем — снимок не привязан, добавьте его в карточку вручную", "*"},
        {{409, R"({"error":"ambiguous_patient","matches":-4})"}, true, "error",
         "В Molarix -4 пациента с таким именем — снимок не привязан, добавьте его в карточку вручную", "*"},
        {{409, R"({"error":"ambiguous_patient","matches":3.5})"}, true, "error",
         "В Molarix 2 пациента с таким именем — снимок не привязан, добавьте его в карточку вручную", "*"},
        {{409, R"({"error":"ambiguous_patient","matches":18446744073709551615})"}, true, "error",
         "В Molarix 2 пациента с таким именем — снимок не привязан, добавьте его в карточку вручную", "*"},
        {{404, ""}, true, "error", "Сервер отклонил снимок ()", label + ": Сервер отклонил снимок ()"},
        {{422, R"({"error":"bad_jpeg"})"}, true, "error", "Сервер отклонил снимок (bad_jpeg)", "*"},
        {{400, R"({"error":42})"}, true, "error", "Сервер отклонил снимок ()", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
        // Clears the previous row's notifications. The journal is not cleared and grows from row
        // to row, which is why only its front entry is compared.
        fake_shell::reset();
        crm.script(c.reply);
        const auto file = queue();
        deliver(state, file);
        EXPECT_EQ(!std::filesystem::exists(file), c.removed);
        // Clears away a file that the reply left queued; where delivery already removed it, this
        // does nothing.
        std::filesystem::remove(file);
        const auto entry = journal().front();
        EXPECT_EQ(entry.file, "IMG1");
        EXPECT_EQ(entry.patient, label);
        EXPECT_EQ(entry.status, c.status);
        EXPECT_EQ(entry.message, c.message);
        const auto shown = notifications();
        if (c.notification.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], c.notification == "*" ? label + ": " + c.message : c.notification);
            EXPECT_EQ(fake_shell::recorder().notifications[0].title, "Molarix · Рентген");
        }
    }
    // Each of the 23 rows adds one entry, but the journal holds at most JOURNAL_LIMIT, so the
    // smaller number is expected.
    EXPECT_EQ(journal().size(), JOURNAL_LIMIT < std::size(cases) ? JOURNAL_LIMIT : std::size(cases));
}

TEST_F(Delivery, UploadsTheShotWithItsClinic) {
    store_key();
    crm.script(fakes::Reply(200, R"({"ok":true})"));
    // The space in the clinic id checks that it is encoded for the query, where it becomes a plus
    // sign.
    deliver(state, queue("clinic 7"));
    const auto got = crm.received().at(0);
    EXPECT_EQ(got.query, "action=xray_intake&clinic=clinic+7");
    EXPECT_EQ(got.header("X-Xray-Device"), testing::KEY);
    EXPECT_EQ(nlohmann::ordered_json::parse(got.body), SHOT.to_json());
    // Looks at the raw text, because parsing would hide spacing: the body is compact and starts
    // with the device key.
    EXPECT_EQ(got.body.substr(0, 11), R"({"device":")");
}

// Two attempts on one file, first without a key and then with a server that cannot be reached.
// Entries are newest first, so the missing key is at index 1 and the connection failure at index
// 0.
TEST_F(Delivery, FailuresBeforeTheServerKeepTheShot) {
    const auto file = queue();
    deliver(state, file);  // no key
    state.api_url = "https://127.0.0.1:1/api.php";
    store_key();
    deliver(state, file);
    EXPECT_TRUE(std::filesystem::exists(file));
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message, "компьютер не подключён к клинике — введите код подключения, повторю через минуту");
    EXPECT_EQ(entries[0].message, "нет связи с сервером, повторю через минуту");
    EXPECT_EQ(entries[0].status, "queued");
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(crm.received().empty());
}

// Text that is not valid JSON, or that repeats a key, can never be delivered and is deleted; a
// repeated clinic_id is not settled by picking one of the two. Bytes that are not UTF-8 count as
// unreadable and the file stays. A path that no longer exists is passed over. None of the four
// leaves a journal entry or a notification.
TEST_F(Delivery, UnparsableFileIsRemovedAndUnreadableOneLeftSilently) {
    store_key();
    const auto dir = queue_dir(state);
    std::filesystem::create_directories(dir);
    testing::write_file(dir / "1_bad.json", "{not json");
    testing::write_file(dir / "2_dup.json", R"({"clinic_id":"a","clinic_id":"b","shot":{}})");
    testing::write_file(dir / "3_latin1.json", "\xff\xfe");
    deliver(state, dir / "1_bad.json");
    deliver(state, dir / "2_dup.json");
    deliver(state, dir / "3_latin1.json");
    deliver(state, dir / "gone.json");
    EXPECT_FALSE(std::filesystem::exists(dir / "1_bad.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "2_dup.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "3_latin1.json"));
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(crm.received().empty());
}

TEST_F(Delivery, NotificationsOffStillJournals) {
    store_key();
    // The switch is a callback on the state; it governs the notification alone and not the
    // journal.
    state.notifications_on = [] { return false; };
    crm.script(fakes::Reply(200, R"({"ok":true})"));
    deliver(state, queue());
    EXPECT_EQ(journal().front().status, "ok");
    EXPECT_TRUE(notifications().empty());
}

TEST_F(Delivery, TwoFlushesAtOnceSendEachFileOnce) {
    store_key();
    // The delay keeps one pass busy while the other starts, so the two really overlap.
    crm.set_fallback(fakes::Reply(200, R"({"ok":true})").after(30ms));
    // The comma keeps the pause inside the loop body, spacing the files out in time.
    for (int i = 0; i < 4; ++i) queue("c", Shot{SHOT}), std::this_thread::sleep_for(2ms);
    std::thread a([&] { deliver_queue(state); });
    std::thread b([&] { deliver_queue(state); });
    a.join();
    b.join();
    // Eight requests would mean that each pass had sent the whole queue. With four, the later pass
    // found the files already gone.
    EXPECT_EQ(crm.received().size(), 4u);
    EXPECT_EQ(journal().size(), 4u);
    EXPECT_TRUE(queued_files(state).empty());
}

TEST_F(Delivery, PassGoesOnPastAFileThatThrows) {
    store_key();
    crm.set_fallback(fakes::Reply(200, R"({"ok":true})"));
    bool thrown = false;
    state.notifications_on = [&] {
        // exchange returns the old value, so the callback throws on its first call and returns
        // false from then on.
        if (!std::exchange(thrown, true)) throw std::runtime_error("notifications unreadable");
        return false;
    };
    for (int i = 0; i < 3; ++i) queue(), std::this_thread::sleep_for(2ms);
    deliver_queue(state);
    EXPECT_TRUE(thrown);
    // The error costs neither the other two files their turn nor the first one its removal: one
    // pass makes three uploads and leaves an empty queue.
    EXPECT_EQ(crm.received().size(), 3u);
    EXPECT_TRUE(queued_files(state).empty());
}

TEST_F(Delivery, KeptFilesGetOneEntryPerAttemptAndGoOutOldestFirst) {
    store_key();
    crm.set_fallback(fakes::Reply(503, ""));
    // The names are deliberately out of alphabetical order, so sorting by shot name would give A,
    // B, C and fail the check below. The pause after each one makes the queueing times distinct.
    for (const char* name : {"B", "A", "C"}) {
        Shot shot = SHOT;
        shot.file_name = name;
        queue("c", shot);
        std::this_thread::sleep_for(2ms);
    }
    deliver_queue(state);
    deliver_queue(state);
    const auto entries = journal();
    // Two passes over three files. A file that stays queued gets a new entry for each attempt
    // instead of updating its old one.
    ASSERT_EQ(entries.size(), 6u);
    std::vector<std::string> order;
    for (const auto& r : crm.received()) order.push_back(nlohmann::json::parse(r.body)["fileName"]);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C", "B", "A", "C"}));
    EXPECT_EQ(queued_files(state).size(), 3u);
}

// A plain HTTP server on loopback that answers the first request on a connection and, from the
// second on, reads each whole and closes without a word: a server that took an upload in and
// fell over before it could say so.
class ClosingServer {
public:
    ClosingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port is left at zero, so the system picks a free one and getsockname reads it back.
        // The thread starts only after that, when the listener is ready.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no loopback listener";
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread must have ended before the listener is closed, or it could
    // poll a descriptor number that has since been reused.
    ~ClosingServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api.php"; }
    int uploads() const { return uploads_; }

private:
    // Waits up to a second for the socket to have something; false when the server is stopping.
    bool ready(int fd) {
        pollfd p{fd, POLLIN, 0};
        // Polls in slices of 100 ms until the socket is readable or stop_ is set, with no other
        // time limit. The slice bounds how long the destructor waits for this loop to notice.
        while (!stop_)
            if (::poll(&p, 1, 100) > 0) return true;
        return false;
    }
    void serve() {
        while (ready(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Handles one connection at a time. Request 0 is counted and answered and the
            // connection stays open; request 1 is counted and the connection closes. A client that
            // quietly resent it on a new connection would be at request 0 again, be answered, and
            // raise the count to 3.
            for (int on_this_connection = 0; read_request(fd); ++on_this_connection) {
                ++uploads_;
                if (on_this_connection > 0) break;
                // The body is exactly 11 bytes, as declared. A wrong length would make the client
                // misjudge where the answer ends on a connection it is meant to reuse.
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
                (void)!::write(fd, answer.data(), answer.size());
            }
            ::close(fd);
        }
    }
    // One whole request with its Content-Length body; false when the peer went away first.
    bool read_request(int fd) {
        std::string data;
        char buffer[4096];
        // Stays at npos until the end of the headers has been seen, since the total size is
        // unknown before that and one read may return only part of a request.
        std::size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
            if (!ready(fd)) return false;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
            if (const auto end = data.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
                const auto at = data.find("Content-Length: ");
                // The total is the header end, 4 bytes for the blank line, and the declared body
                // length, whose digits start 16 characters after the header name. With headers
                // ending at 200 and a length of 50, that is 254. A match past the header end, or
                // none at all, counts as no body.
                need = end + 4 + (at < end ? std::stoul(data.substr(at + 16)) : 0);
            }
        }
        return true;
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the test's thread and the server's thread both use them without a lock.
    std::atomic<bool> stop_{false};
    std::atomic<int> uploads_{0};
    std::thread thread_;
};

TEST_F(Delivery, UploadThatTheServerTookInWithoutAnAnswerIsSentOnceAndKept) {
    store_key();
    ClosingServer server;
    state.api_url = server.url();
    const auto first = queue();
    std::this_thread::sleep_for(2ms);
    const auto second = queue();
    deliver_queue(state);  // the second upload goes over the connection the first one opened
    // Exactly two: the second upload may have been processed, so it must not be resent within the
    // same pass. It stays queued because success was never confirmed.
    EXPECT_EQ(server.uploads(), 2);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_EQ(journal().front().status, "queued");
}

TEST_F(Delivery, FlushReturnsAtOnce) {
    store_key();
    crm.set_fallback(fakes::Reply(200, R"({"ok":true})").after(300ms));
    queue();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(flush_queue(state));
    // The reply takes 300 ms, so returning within 200 ms proves that the call did not wait for the
    // upload.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    const auto deadline = started + 5s;
    while (journal().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::lock_guard done(state.deliver_lock);  // the flush has let go of the state
    EXPECT_EQ(journal().size(), 1u);
    EXPECT_TRUE(queued_files(state).empty());
}

TEST_F(Delivery, RetryLoopPassesAgainAndAgain) {
    store_key();
    crm.set_fallback(fakes::Reply(503, ""));
    queue();
    // The loop never ends, so its state lives as long as the test program; once this test's
    // folder is gone its passes find nothing to send.
    static XrayState* looping = new XrayState;
    // Shares the folder but not the object, so files queued through the fixture's state are picked
    // up by the loop's own state.
    looping->data_dir = state.data_dir;
    looping->api_url = api_url;
    looping->timing.retry_interval = 100ms;
    std::thread([] { start_retry_loop(*looping); }).detach();
    // Half an interval: long enough for the loop to be running, too short for its first pass to be
    // due.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(crm.received().empty());  // the first pass waits one interval
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (crm.received().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // One queued file gives one request per pass, so three requests mean three passes.
    EXPECT_GE(crm.received().size(), 3u);
    crm.set_fallback(fakes::Reply(200, R"({"ok":true})"));
    while (!queued_files(state).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(queued_files(state).empty());
    // This is the loop's own lock, not the fixture's. Holding it means no pass is in the middle of
    // talking to the fake server while the test ends.
    std::lock_guard done(looping->deliver_lock);
}

}  // namespace
}  // namespace molarix::xray
