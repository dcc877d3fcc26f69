// The bridge on a full, read-only or failing disk, through a double of its file layer: no image
// lost, none sent twice, and the user told what happened.

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "crm_fixture.h"
#include "fault_files.h"
#include "credentials/protect.h"
#include "platform/keychain_memory.h"
#include "xray/commands.h"
#include "xray/delivery.h"
#include "xray/journal.h"
#include "xray/queue.h"
#include "xray/seen.h"
#include "xray/waiting.h"
#include "xray/watcher.h"

namespace molarix::xray {
namespace {

using namespace std::chrono_literals;
using faults::Op;

const std::string OK = R"({"ok":true})";
const std::string WAITS = " — снимок ждёт, повторю через минуту";

class Disk : public testing::WithCrm {
protected:
    void SetUp() override {
        WithCrm::SetUp();
        faults::heal();
        keychain_memory::reset();
        store_key();
        crm.set_fallback(fakes::Reply(200, OK));
        settings = {true, "c1", "", "dentwin", (dir.path / "DENTWIN").string()};
    }
    void TearDown() override {
        faults::heal();
        WithCrm::TearDown();
    }

    // A DentWin image with its DICOM file, ready to be read at once.
    std::filesystem::path image(const std::string& stem, const std::string& card = "12") {
        const auto root = std::filesystem::path(settings.folder) / card / "image";
        testing::write_file(root / "dcm" / (stem + ".dcm"), testing::dicom_with_name("Петрова^Анна^", "F"));
        const auto bmp = root / "display" / (stem + ".bmp");
        testing::write_file(bmp, testing::bmp({}));
        return bmp;
    }
    // As the watcher hands an image to its thread.
    static void take(XrayState& s, const XraySettings& settings, const std::filesystem::path& bmp) {
        remember_seen(s, bmp);
        mark_seen_busy(s, bmp);
        process(s, settings, bmp);
    }
    // Uploads the server got since the last `forget_requests`, by file name.
    std::map<std::string, int> uploads() {
        std::map<std::string, int> by_name;
        const auto all = crm.received();
        for (auto r = all.begin() + static_cast<std::ptrdiff_t>(forgotten); r < all.end(); ++r)
            if (r->body.find("\"jpeg\"") != std::string::npos) ++by_name[nlohmann::json::parse(r->body)["fileName"]];
        return by_name;
    }
    void forget_requests() { forgotten = crm.received().size(); }
    std::unique_ptr<XrayState> next_start() {
        flush_seen(state);
        auto next = std::make_unique<XrayState>();
        next->data_dir = state.data_dir;
        next->api_url = api_url;
        return next;
    }

    XraySettings settings;
    std::size_t forgotten = 0;
};

TEST_F(Disk, ImagesWaitWhileTheQueueCannotBeWrittenAndGoOnceWhenItCan) {
    const struct {
        std::errc error;
        std::string reason;
    } cases[] = {
        {std::errc::no_space_on_device, "на диске нет места"},
        {std::errc::io_error, std::make_error_code(std::errc::io_error).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto queue = queue_dir(state);
        std::filesystem::remove_all(queue);
        fake_shell::reset();
        forget_requests();
        {
            std::lock_guard lock(state.journal.mutex);
            state.journal.value.clear();
        }
        faults::fail(Op::Write, queue, c.error);
        take(state, settings, image("A"));
        take(state, settings, image("B"));

        const auto entries = journal();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0], (JournalEntry{entries[0].at, "B", "Петрова Анна", "error",
                                           "не удалось сохранить снимок в очередь: " + c.reason + WAITS}));
        EXPECT_EQ(notifications(),
                  std::vector<std::string>{"Снимки ждут отправки: не удалось сохранить их в очередь — " + c.reason});
        EXPECT_TRUE(uploads().empty());
        flush_seen(state);
        EXPECT_EQ(nlohmann::json::parse(testing::read_all(seen_file(state))).size(), 2u);  // and on record

        deliver_queue(state);  // a pass while the disk still fails changes nothing and says nothing more
        EXPECT_EQ(journal().size(), 2u);
        EXPECT_TRUE(uploads().empty());

        faults::heal();
        deliver_queue(state);
        deliver_queue(state);
        EXPECT_EQ(uploads(), (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
        EXPECT_TRUE(queued_files(state).empty());
        flush_seen(state);
        EXPECT_EQ(testing::read_all(seen_file(state)), "[]");
    }
}

TEST_F(Disk, WaitingImageIsTakenUpAtEveryStartUntilItIsQueued) {
    faults::fail(Op::Write, queue_dir(state), std::errc::no_space_on_device);
    const auto bmp = image("A");
    take(state, settings, bmp);
    // Twice ended while the disk stays full: never given up as an image that ended the program.
    auto next = next_start();
    for (int start = 0; start < 2; ++start) {
        const auto leftovers = take_leftover_seen(*next);
        ASSERT_EQ(leftovers.again, std::vector<std::filesystem::path>{bmp});
        EXPECT_TRUE(leftovers.given_up.empty());
        mark_seen_busy(*next, bmp);
        process(*next, settings, bmp);
        flush_seen(*next);
        auto later = std::make_unique<XrayState>();
        later->data_dir = state.data_dir;
        later->api_url = api_url;
        next = std::move(later);
    }
    faults::heal();
    ASSERT_EQ(take_leftover_seen(*next).again, std::vector<std::filesystem::path>{bmp});
    mark_seen_busy(*next, bmp);
    process(*next, settings, bmp);
    EXPECT_EQ(uploads(), (std::map<std::string, int>{{"A", 1}}));
}

TEST_F(Disk, RetryLoopQueuesSoonAfterTheDiskHasRoomAgain) {
    // The loop never ends: its state lives as long as the test program.
    static XrayState* looping = new XrayState;
    looping->data_dir = state.data_dir;
    looping->api_url = api_url;
    looping->timing.retry_interval = 1h;
    looping->timing.space_check = 50ms;
    faults::fail(Op::Write, queue_dir(*looping), std::errc::no_space_on_device);
    take(*looping, settings, image("A"));
    std::thread([] { start_retry_loop(*looping); }).detach();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(uploads().empty());

    faults::heal();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (uploads().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::lock_guard done(looping->deliver_lock);
    EXPECT_EQ(uploads(), (std::map<std::string, int>{{"A", 1}}));
}

TEST_F(Disk, ReadOnlyQueueSendsEachShotOnce) {
    crm.set_fallback(fakes::Reply(503, ""));
    take(state, settings, image("A"));
    take(state, settings, image("B"));
    ASSERT_EQ(queued_files(state).size(), 2u);
    const auto files = queued_files(state);

    faults::fail(Op::Remove, queue_dir(state), std::errc::read_only_file_system);
    forget_requests();
    crm.set_fallback(fakes::Reply(200, OK));
    fake_shell::reset();
    deliver_queue(state);
    deliver_queue(state);
    EXPECT_EQ(uploads(), (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
    EXPECT_EQ(notifications(), (std::vector<std::string>{"Снимок загружен: Петрова Анна", "Снимок загружен: Петрова Анна"}));
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 6u);  // four from the server's 503 and its "ok", two of the file kept
    EXPECT_EQ(entries[0], (JournalEntry{entries[0].at, "B", "Петрова Анна", "error",
                                       "снимок отправлен, но файл очереди не удалён: диск доступен только для чтения — "
                                       "повторно не отправлю"}));
    EXPECT_EQ(entries[1].status, "ok");
    EXPECT_EQ(status(state).queued, 0u);

    faults::heal();
    deliver_queue(state);
    for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(crm.received().size() - forgotten, 2u);
    EXPECT_EQ(journal().size(), 6u);
}

TEST_F(Disk, TheEndWaitsForAnImageWhenTheSeenRecordCannotBeWritten) {
    state.timing.end_wait = 5s;
    faults::fail(Op::Write, seen_file(state), std::errc::io_error);
    const auto bmp = image("A");
    remember_seen(state, bmp);  // written a moment before the end, still in its debounce
    std::thread report([&] {
        std::this_thread::sleep_for(300ms);
        mark_seen_busy(state, bmp);
        process(state, settings, bmp);
    });
    before_exit(state);
    report.join();
    EXPECT_EQ(uploads(), (std::map<std::string, int>{{"A", 1}}));
    for (const auto& note : notifications()) EXPECT_FALSE(note.starts_with("Снимки не сохранены до выхода")) << note;
}

TEST_F(Disk, TheEndNamesTheImagesThatMayBeLost) {
    state.timing.end_wait = 300ms;
    state.timing.dicom_wait_step = 100ms;
    state.timing.dicom_wait_steps = 100;
    faults::fail(Op::Write, seen_file(state), std::errc::no_space_on_device);
    const auto bmp = std::filesystem::path(settings.folder) / "12" / "image" / "display" / "late.bmp";
    testing::write_file(bmp, testing::bmp({}));
    remember_seen(state, bmp);
    mark_seen_busy(state, bmp);
    std::thread reading([&] { process(state, settings, bmp); });  // waits for its DICOM file

    const auto started = std::chrono::steady_clock::now();
    before_exit(state);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const auto notes = notifications();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), "Снимки не сохранены до выхода из программы и могут потеряться: late.bmp. Они остались в "
                            "папке аппарата — добавьте их в карточки вручную");
    testing::write_file(bmp.parent_path().parent_path() / "dcm" / "late.dcm", testing::dicom_with_name("Ли^Ян^", "M"));
    reading.join();
}

TEST_F(Disk, PairingChecksItsFilesAndTheKeyBeforeSpendingTheCode) {
    crm.script(fakes::Reply(200, R"({"deviceKey":")" + testing::KEY + R"(","clinicId":"c2"})"));
    faults::fail(Op::Write, xray_dir(state), std::errc::no_space_on_device);
    EXPECT_EQ(pair(state, api_url, "AB3DX9YZ", "").error(),
              "Подключение не начато: не удаётся записать в папку " + xray_dir(state).string() +
                  " — на диске нет места. Код не потрачен");
    faults::heal();
    keychain_memory::set_locked(true);
    keychain::forget_key();
    const auto locked = pair(state, api_url, "AB3DX9YZ", "");
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().starts_with("Подключение не начато: не удаётся зашифровать ключ подключения — ")) << locked.error();
    EXPECT_TRUE(locked.error().ends_with(". Код не потрачен"));
    EXPECT_TRUE(crm.received().empty());
    EXPECT_FALSE(std::filesystem::exists(xray_dir(state) / ".pairing-check"));
}

}  // namespace
}  // namespace molarix::xray
