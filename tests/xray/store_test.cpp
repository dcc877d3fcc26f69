#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "helpers.h"
#include "platform/local_time.h"
#include "xray/journal.h"
#include "xray/queue.h"
#include "xray/seen.h"
#include "xray/settings.h"

namespace molarix::xray {
namespace {

// Base for tests that touch the disk. The data folder does not exist at first, so the code under
// test has to create it, and the shell recorder is cleared because it is shared between tests.
class Store : public ::testing::Test {
protected:
    testing::TempDir dir;
    XrayState state;
    void SetUp() override {
        state.data_dir = dir.path / "Molarix";
        fake_shell::reset();
    }
    static int mode(const std::filesystem::path& p) {
        // Zeroed so that a missing path yields mode 0, which matches none of the expected modes.
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

TEST(XraySettingsReading, Cases) {
    const XraySettings full{true, "c1", "Клиника", "dentwin", "/data/x"};
    // Missing keys take defaults and unknown ones are ignored, but a key of the wrong type, null
    // included, rejects the whole text. So does a repeated key, even if its last value is fine,
    // and so does anything but white space after the closing brace.
    const struct {
        const char* text;
        std::optional<XraySettings> result;
    } cases[] = {
        {R"({"enabled":true,"clinic_id":"c1","clinic_name":"Клиника","device":"dentwin","folder":"/data/x"})", full},
        {R"({"folder":"/data/x","device":"dentwin","clinic_name":"Клиника","clinic_id":"c1","enabled":true,"x":1})",
         full},
        {R"({})", XraySettings{}},
        {R"({"enabled":true})", XraySettings{.enabled = true}},
        {R"({"enabled":"true"})", std::nullopt},
        {R"({"enabled":1})", std::nullopt},
        {R"({"folder":null})", std::nullopt},
        {R"({"clinic_id":5})", std::nullopt},
        {R"({"device":"nanopix","device":"dentwin"})", std::nullopt},
        {R"({"enabled":true} x)", std::nullopt},
        {R"({"enabled":true}  )", XraySettings{.enabled = true}},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(XraySettings::parse(c.text), c.result) << c.text;
}

TEST_F(Store, SettingsFileFormAndFallbacks) {
    const XraySettings s{true, "c1", "Клиника", "nanopix", "/w"};
    ASSERT_TRUE(save_settings(state, s));
    EXPECT_EQ(testing::read_all(settings_file(state)),
              "{\n  \"enabled\": true,\n  \"clinic_id\": \"c1\",\n  \"clinic_name\": \"Клиника\",\n"
              "  \"device\": \"nanopix\",\n  \"folder\": \"/w\"\n}");
    EXPECT_EQ(load_settings(state), s);
    EXPECT_EQ(mode(xray_dir(state)), 0700);

    // One bad field discards the whole file: the valid folder beside it must not survive, or
    // half-read settings would be used.
    testing::write_file(settings_file(state), R"({"enabled":"true","folder":"/w"})");
    EXPECT_EQ(load_settings(state), XraySettings{});
    testing::write_file(settings_file(state), "\xFF\xFE");
    EXPECT_EQ(load_settings(state), XraySettings{});
    std::filesystem::remove(settings_file(state));
    EXPECT_EQ(load_settings(state), XraySettings{});
}

TEST_F(Store, SaveFailsWithSystemTextWhenDataFolderCannotBeMade) {
    // A regular file where a parent folder should be makes folder creation fail whatever rights
    // the user has, and the expected text is the system's own.
    testing::write_file(dir.path / "file", "x");
    state.data_dir = dir.path / "file" / "Molarix";
    const auto saved = save_settings(state, XraySettings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_FALSE(save_device_key(state, std::string(64, 'a')));
}

TEST_F(Store, DeviceKey) {
    // Upper case must come back as it was saved; hex digits of either case are accepted.
    const std::string upper(64, 'F');
    ASSERT_TRUE(save_device_key(state, upper));
    EXPECT_EQ(load_device_key(state), upper);
    EXPECT_EQ(testing::read_all(key_file(state)).find(upper), std::string::npos);  // never in the clear
    EXPECT_TRUE(testing::read_all(key_file(state)).starts_with("MXK1"));
    EXPECT_EQ(mode(key_file(state)), 0600);

    // Saving does not check the key, loading does: exactly 64 hex digits or nothing. The cases
    // miss by one character in length, by a trailing blank and by a letter outside the hex range.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + " ",
                                  std::string(63, 'a') + "g"}) {
        ASSERT_TRUE(save_device_key(state, bad));
        EXPECT_EQ(load_device_key(state), std::nullopt) << bad;
    }
    testing::write_file(key_file(state), std::string(64, 'a'));  // not sealed here
    EXPECT_EQ(load_device_key(state), std::nullopt);
    std::filesystem::remove(key_file(state));
    EXPECT_EQ(load_device_key(state), std::nullopt);
}

TEST(QueueFileName, StampAndSuffix) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    const system_clock::time_point local{seconds(1767623412) + milliseconds(345)};  // 2026-01-05 14:30:12.345
    const system_clock::time_point wall{seconds(1767623412) + nanoseconds(345'678'901)};
    // The stamp comes from the first time, the suffix from the number XORed with the nanoseconds
    // within the second of the other. Here 345678901 is 0x149aa435, and XOR with 0x1f000000 gives
    // 0b9aa435.
    EXPECT_EQ(queue_file_name(local, 0x1f000000, wall), fmt::format("20260105143012345_{:08x}.json", 0x1f000000u ^ 345'678'901u));
    // A wall clock before 1970 adds nothing, so 7 comes out as 00000007, padded to eight digits.
    EXPECT_EQ(queue_file_name(local, 7, system_clock::time_point{seconds(-5)}), "20260105143012345_00000007.json");
    ::unsetenv("TZ");
    ::tzset();
}

// The first name is left empty, so the patient label built from this shot is the last name alone.
Shot sample_shot() { return {"nanopix", "4711", "Иванова", "", "female", "2026-01-05T14:30", "img", "QUJD"}; }

TEST_F(Store, QueueFileIsCompactPrivateAndNeverReplaced) {
    std::vector<std::filesystem::path> written;
    // Twenty writes in quick succession provoke equal time stamps, so the names must stay distinct
    // and still sort in writing order.
    for (int i = 0; i < 20; ++i) {
        const auto path = write_queue_file(state, "c1", sample_shot());
        ASSERT_TRUE(path);
        written.push_back(*path);
    }
    EXPECT_EQ(mode(queue_dir(state)), 0700);
    EXPECT_EQ(mode(queue_dir(state).parent_path()), 0700);
    EXPECT_EQ(mode(written[0]), 0600);
    EXPECT_EQ(testing::read_all(written[0]),
              R"({"clinic_id":"c1","shot":{"device":"nanopix","deviceRef":"4711","lastName":"Иванова","firstName":"",)"
              R"("sex":"female","shotAt":"2026-01-05T14:30","fileName":"img","jpeg":"QUJD"}})");
    EXPECT_EQ(queued_files(state), written);  // all distinct, oldest first, no leftovers
    // Counts the raw directory entries, because queued_files would hide a temporary file left
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(queue_dir(state)), {}), 20);
    EXPECT_EQ(Pending::parse(testing::read_all(written[0])), (Pending{"c1", sample_shot()}));
}

TEST_F(Store, PendingReading) {
    // The cases wrap a valid shot, so what is rejected is down to the envelope: a missing,
    // repeated or non-string clinic_id. The last case turns this round with an empty shot.
    const std::string shot = sample_shot().to_json().dump();
    EXPECT_TRUE(Pending::parse(R"({"shot":)" + shot + R"(,"clinic_id":"c","more":[]})"));
    EXPECT_FALSE(Pending::parse(R"({"shot":)" + shot + "}"));
    EXPECT_FALSE(Pending::parse(R"({"clinic_id":"c","clinic_id":"d","shot":)" + shot + "}"));
    EXPECT_FALSE(Pending::parse(R"({"clinic_id":1,"shot":)" + shot + "}"));
    EXPECT_FALSE(Pending::parse(R"({"clinic_id":"c","shot":{}})"));
}

TEST_F(Store, ListingTakesLowercaseJsonOnly) {
    EXPECT_TRUE(queued_files(state).empty());  // no folder yet
    const auto q = queue_dir(state);
    // Created out of order to show that the list is sorted by name. The contents are broken JSON,
    // since listing goes by name and kind and does not read the files.
    for (const char* name : {"b.json", "a.json", "Shot.JSON", "noext", ".part"}) testing::write_file(q / name, "{");
    std::filesystem::create_directories(q / "c.json");  // a folder named like a queue file
    EXPECT_EQ(queued_files(state), (std::vector<std::filesystem::path>{q / "a.json", q / "b.json"}));
}

TEST_F(Store, StartUpRemovesOnlyLeftoverTemporaries) {
    const auto q = queue_dir(state);
    // The writer's own form, and the one earlier versions left behind.
    const std::vector<std::string> leftovers = {".mx-0000109a0000002f.part", ".20260105143012345_1f03a2c4.json.4242-0.part",
                                                ".seen.json.17-3.part"};
    // Near misses that must survive: no name between the dots, no process-counter pair, no leading
    // dot, 8 hex digits instead of 16, and upper-case hex. A looser pattern would delete files the
    // program did not make.
    const std::vector<std::string> kept = {"a.json", ".part", ".x.part", ".a.json.12.part", "a.json.1-2.part",
                                           ".mx-0000109a.part", ".mx-0000109A0000002F.part"};
    testing::write_file(q / leftovers[0], "{\"shot\":\"patient data\"}");
    testing::write_file(q / leftovers[1], "{\"shot\":\"patient data\"}");
    // Leftovers are also looked for in the folder above the queue, where the record of seen images
    // lives.
    testing::write_file(q.parent_path() / leftovers[2], "[]");
    for (const auto& name : kept) testing::write_file(q / name, "{");
    remove_leftover_temporaries(state);
    EXPECT_FALSE(std::filesystem::exists(q / leftovers[0]));
    EXPECT_FALSE(std::filesystem::exists(q / leftovers[1]));
    EXPECT_FALSE(std::filesystem::exists(q.parent_path() / leftovers[2]));
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(q / name)) << name;
}

// Adds a simulated restart. The new state shares only the data folder with the old one, so what it
// knows must have come from the file.
class Seen : public Store {
protected:
    // The record as the next start of the program finds it.
    std::unique_ptr<XrayState> next_start() {
        flush_seen(state);
        auto next = std::make_unique<XrayState>();
        next->data_dir = state.data_dir;
        return next;
    }
    using Paths = std::vector<std::filesystem::path>;
};

TEST_F(Seen, ImagesLastUntilSettledAndAreGivenUpAtTheSecondStart) {
    const std::filesystem::path a = "/w/1/image/display/a.bmp", b = "/w/1/image/display/b.bmp";
    const std::filesystem::path latin1 = "/w/1/image/display/\xc4rger.bmp";  // not UTF-8
    for (const auto& p : {a, b, latin1}) remember_seen(state, p);
    // An image settled before the program ends leaves the record, so b is missing from both lists
    // below.
    mark_seen_busy(state, b);
    settle_seen(state, b);
    EXPECT_EQ(mode(seen_file(state)), 0600);

    // The program ends twice before a is queued: taken up once, then given up, never dropped silently.
    const auto first = next_start();
    const auto again = take_leftover_seen(*first);
    EXPECT_EQ(again.again, (Paths{a, latin1}));
    EXPECT_TRUE(again.given_up.empty());
    // This flushes the original state, not the first restart. The attempt is therefore known here
    // only if take_leftover_seen wrote it to the file itself, and flushing the unchanged state
    // must not put the old record back.
    const auto second = next_start();
    const auto last = take_leftover_seen(*second);
    EXPECT_TRUE(last.again.empty());
    EXPECT_EQ(last.given_up, (Paths{a, latin1}));
    flush_seen(*second);
    EXPECT_EQ(testing::read_all(seen_file(state)), "[]");

    // Written anew, an image gets a fresh chance; one an image thread holds is not taken twice.
    remember_seen(*second, a);
    remember_seen(*second, b);
    mark_seen_busy(*second, b);
    EXPECT_EQ(take_leftover_seen(*second).again, Paths{a});

    // Cut-off JSON with a path of the wrong type counts as an empty record and must not stop the
    // start.
    testing::write_file(seen_file(state), "[{\"path\":1}");
    XrayState damaged;
    damaged.data_dir = state.data_dir;
    EXPECT_TRUE(take_leftover_seen(damaged).again.empty());
}

TEST_F(Seen, RewrittenImageStaysUntilEveryReaderIsDone) {
    const std::filesystem::path a = "/w/a.iosm";
    remember_seen(state, a);
    mark_seen_busy(state, a);
    remember_seen(state, a);  // written again while the first thread reads
    mark_seen_busy(state, a);
    // Two threads hold the image and one is done, so the entry stays until the second settles it.
    settle_seen(state, a);
    EXPECT_EQ(take_leftover_seen(*next_start()).again, Paths{a});
    settle_seen(state, a);
    EXPECT_TRUE(take_leftover_seen(*next_start()).again.empty());

    // Changed again after its thread took it up, but not reported yet: still to come.
    remember_seen(state, a);
    mark_seen_busy(state, a);
    remember_seen(state, a);
    // The only reader is done, yet the second change has no reader. Dropping the entry now would
    // lose the rewritten image.
    settle_seen(state, a);
    EXPECT_EQ(take_leftover_seen(*next_start()).again, Paths{a});
}

TEST_F(Seen, ImageWhoseShotIsQueuedIsNotTakenUpAgain) {
    const std::filesystem::path queued = "/w/queued.iosm", unwritten = "/w/unwritten.iosm";
    const Shot shot{"nanopix", "1", "Петрова", "Анна", "female", "2024-01-05T14:30", "queued", "QUJD"};
    // The comma operator makes both calls the loop body, so each image is remembered before it is
    // marked busy.
    for (const auto& p : {queued, unwritten}) remember_seen(state, p), mark_seen_busy(state, p);
    // The program ends between writing the queue file and settling the image.
    ASSERT_TRUE(write_queue_file(state, "c", shot, [&](const std::string& name) { note_seen_queue_file(state, queued, name); }));
    // A noted name alone proves nothing: no such file exists, so this image has to be taken up
    // again.
    note_seen_queue_file(state, unwritten, "20240105143000000_00000000.json");
    const auto next = next_start();
    EXPECT_EQ(take_leftover_seen(*next).again, Paths{unwritten});
    EXPECT_EQ(queued_files(*next).size(), 1u);
}

TEST_F(Seen, RecordThatCannotBeWrittenIsJournalledOnce) {
    // A file in place of the xray folder makes each flush fail. The second failure must not add
    // another entry, or the journal would fill with the same message.
    testing::write_file(state.data_dir / "xray", "not a folder");
    remember_seen(state, "/w/a.iosm");
    flush_seen(state);
    remember_seen(state, "/w/b.iosm");
    flush_seen(state);
    std::lock_guard lock(state.journal.mutex);
    ASSERT_EQ(state.journal.value.size(), 1u);
    EXPECT_EQ(state.journal.value.front().status, "error");
    EXPECT_TRUE(state.journal.value.front().message.starts_with("не удалось сохранить список новых снимков: "));
}

TEST_F(Store, QueueFolderFailureGivesTheSystemsError) {
    testing::write_file(dir.path / "Molarix", "not a folder");
    const auto written = write_queue_file(state, "c1", sample_shot());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::make_error_code(std::errc::not_a_directory));
    EXPECT_TRUE(state.journal.value.empty());  // the image thread tells of it, and keeps the shot
}

TEST_F(Store, JournalNewestFirstLimitedAndAnnounced) {
    // One entry more than the limit of 30, so entry 1 drops off the back while 31 stands in front.
    // Each record still sends its own event, hence 31 events.
    for (int i = 1; i <= 31; ++i) record(state, std::to_string(i), "P", "ok", "");
    ASSERT_EQ(state.journal.value.size(), 30u);
    EXPECT_EQ(state.journal.value.front().file, "31");
    EXPECT_EQ(state.journal.value.back().file, "2");
    const auto& events = fake_shell::recorder().events;
    ASSERT_EQ(events.size(), 31u);
    EXPECT_EQ(events[0].target, "bridge");
    EXPECT_EQ(events[0].event, "xray-changed");
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_EQ(to_json(state.journal.value.front()).dump().substr(0, 6), R"({"at":)");
}

TEST(JournalLabel, DayMonthHourMinute) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    // The moment is 1 March 2026, 09:05 UTC, so a swapped day and month would show as 03.01.
    EXPECT_EQ(local_time::journal_label(system_clock::time_point{seconds(1772355900)}), "01.03 09:05");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(Store, NotificationsFollowTheSwitch) {
    std::atomic<bool> enabled{false};
    // The switch is asked at each notification, so turning it on takes effect without a restart.
    state.notifications_on = [&] { return enabled.load(); };
    notify(state, "Снимок загружен: Иванова");
    EXPECT_TRUE(fake_shell::recorder().notifications.empty());
    enabled = true;
    notify(state, "Снимок загружен: Иванова");
    ASSERT_EQ(fake_shell::recorder().notifications.size(), 1u);
    EXPECT_EQ(fake_shell::recorder().notifications[0].title, "Molarix · Рентген");
    EXPECT_EQ(fake_shell::recorder().notifications[0].body, "Снимок загружен: Иванова");
}

}  // namespace
}  // namespace molarix::xray
