#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "fake_shell.h"
#include "helpers.h"
#include "platform/image/bmp.h"
#include "xray/journal.h"
#include "xray/nanopix.h"
#include "xray/queue.h"
#include "xray/seen.h"
#include "xray/settings.h"
#include "xray/watcher.h"

namespace molarix::xray {
namespace {

using namespace std::chrono_literals;

// Polls every 20 ms on the steady clock, so changes to the system time do not matter. The
// condition may run many times and must not have side effects.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return pred();
}

// Bytes and modification time of every file under a folder.
std::map<std::filesystem::path, std::pair<std::string, std::int64_t>> snapshot(const std::filesystem::path& root) {
    // Keeping the time in nanoseconds beside the bytes reveals a file rewritten with identical
    // content. The tests use this to show that the watched folder is only read.
    std::map<std::filesystem::path, std::pair<std::string, std::int64_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        struct stat st{};
        ::stat(e.path().c_str(), &st);
        files[e.path()] = {testing::read_all(e.path()), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    return files;
}

// Gives each test a fresh folder pair and short timings over the shared state. Tests call
// start_watcher themselves, after placing whatever must exist beforehand.
class Watcher : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path watched = dir.path / "watched";
    // Static: image threads are detached and may still be finishing as a test ends.
    static inline XrayState* state = nullptr;

    void SetUp() override {
        fake_shell::reset();
        // Created once and not deleted, so a detached thread that outlives its test still has a
        // valid state to write to.
        if (!state) state = new XrayState;
        // Must come before the data folder and timings change, so that the previous watcher does
        // not run on with the new values.
        stop_watcher(*state);
        state->data_dir = dir.path / "Molarix";
        // Replaces the whole struct, which also puts back a root_recheck changed by an earlier
        // test. Waiting for a DICOM file takes four steps of 150 ms, about 600 ms in all.
        state->timing = {.debounce = 600ms, .dicom_wait_step = 150ms, .dicom_wait_steps = 4, .nanopix_settle = 50ms};
        forget_seen_in_memory();
        {
            std::lock_guard lock(state->journal.mutex);
            state->journal.value.clear();
        }
        std::filesystem::create_directories(watched);
    }
    void TearDown() override { stop_watcher(*state); }

    // As a new process finds the record.
    static void forget_seen_in_memory() {
        // Flushing comes first, since resetting the images would lose what has not reached the
        // file. After the reset the next use reads the record from disk again.
        flush_seen(*state);
        std::lock_guard seen(state->seen.mutex);
        state->seen.images.reset();
    }

    std::vector<JournalEntry> journal() const {
        // Copies under the lock, so a test can examine the entries while image threads go on
        // adding new ones. The front entry is the newest.
        std::lock_guard lock(state->journal.mutex);
        return {state->journal.value.begin(), state->journal.value.end()};
    }
    bool status_running() const {
        std::lock_guard lock(state->watcher.mutex);
        return state->watcher.value != nullptr;
    }

    std::vector<Pending> queued() const {
        std::vector<Pending> out;
        // value() throws on a queue file that does not parse, so a damaged file fails the test
        // instead of being skipped.
        for (const auto& f : queued_files(*state)) out.push_back(Pending::parse(testing::read_all(f)).value());
        return out;
    }
    Shot expected_shot(const std::filesystem::path& image, const std::string& device, const std::string& ref,
                       const std::string& last, const std::string& first, const std::string& sex,
                       const std::string& name, image::Image picture) {
        // Time and JPEG come from the same functions the program uses. The comparison thus checks
        // which file, patient and picture were combined, while the encoding has tests of its own.
        return {device, ref, last, first, sex, shot_at(image), name, encode_jpeg(std::move(picture)).value()};
    }
};

TEST(Accepts, FilterByDevice) {
    testing::TempDir dir;
    const XraySettings dentwin{.device = "dentwin"};
    const XraySettings nanopix{.device = "nanopix"};
    // Creates the file before returning its path, because accepts looks at the disk as well as the
    // name: a missing file or a folder is refused.
    const auto at = [&](const char* rel) {
        const auto p = dir.path / rel;
        testing::write_file(p, "x");
        return p;
    };
    // Dentwin images count only inside image/display with the extension bmp, both in any letter
    // case. The preview copy and the .bmp.tmp name must be refused, or one picture would give
    // several shots.
    EXPECT_TRUE(accepts(dentwin, at("1234/image/display/img1.bmp")));
    EXPECT_TRUE(accepts(dentwin, at("1234/Image/Display/IMG1.BMP")));
    EXPECT_FALSE(accepts(dentwin, at("1234/image/preview/img1.bmp")));
    EXPECT_FALSE(accepts(dentwin, at("1234/image/display/img1.bmp.tmp")));
    EXPECT_FALSE(accepts(dentwin, at("1234/image/display/a.iosm")));
    EXPECT_FALSE(accepts(dentwin, dir.path / "1234/image/display/gone.bmp"));
    std::filesystem::create_directories(dir.path / "1234/image/display/x.bmp");
    EXPECT_FALSE(accepts(dentwin, dir.path / "1234/image/display/x.bmp"));
    // Nanopix goes by the extension alone, in any letter case, whatever the folders above are
    // called.
    EXPECT_TRUE(accepts(nanopix, at("p/1/a.IOSM")));
    EXPECT_TRUE(accepts(nanopix, at("p/1/a.iosm")));
    EXPECT_FALSE(accepts(nanopix, at("p/1/a.bmp")));
    EXPECT_FALSE(accepts(nanopix, at("p/1/a.iosmx")));
}

TEST_F(Watcher, DentwinLayoutGivesOneShotAndLeavesFilesAlone) {
    const XraySettings settings{true, "clinic-7", "Клиника", "dentwin", watched.string()};
    ASSERT_TRUE(start_watcher(*state, settings));
    EXPECT_TRUE(state->retry_started);

    // The imaging program: a new card folder, the BMP written in slow pieces, the DICOM later.
    const auto display = watched / "1234" / "image" / "display";
    const auto bmp = display / "IMG1.bmp";
    const std::string picture = testing::bmp({.width = 1600, .height = 20, .bits = 24});
    std::filesystem::create_directories(display);
    {
        std::ofstream out(bmp, std::ios::binary);
        // Writes three pieces with 100 ms between them. That is shorter than the 600 ms debounce,
        // so the watcher has to take them as one change and not read a half-written picture.
        for (std::size_t at = 0; at < picture.size(); at += picture.size() / 3 + 1) {
            out.write(picture.data() + at, static_cast<std::streamsize>(std::min(picture.size() - at, picture.size() / 3 + 1)));
            out.flush();
            std::this_thread::sleep_for(100ms);
        }
    }
    // Three decoys beside the real image, none of which may lead to a shot.
    testing::write_file(watched / "1234" / "image" / "preview" / "IMG1.bmp", picture);
    testing::write_file(display / "notes.txt", "x");
    testing::write_file(display / "IMG1.bmp.tmp", picture);
    // The BMP is reported about 600 ms after its last write and the wait for DICOM lasts about 600
    // ms more. The DICOM file arrives after 100 + 900 = 1000 ms, inside that window.
    std::this_thread::sleep_for(900ms);  // the BMP is reported before its DICOM exists
    testing::write_file(watched / "1234" / "image" / "dcm" / "IMG1.dcm", testing::dicom_with_name("Петрова^Анна^", "F"));
    const auto before = snapshot(watched);

    ASSERT_TRUE(wait_for([&] { return !queued_files(*state).empty(); }, 5s));
    std::this_thread::sleep_for(1500ms);  // no second shot follows
    const auto shots = queued();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].clinic_id, "clinic-7");
    EXPECT_EQ(shots[0].shot, expected_shot(bmp, "dentwin", "1234", "Петрова", "Анна", "female", "IMG1",
                                           image::decode_bmp(bmp).value()));
    // Neither contents nor times may have changed: the folder belongs to the imaging program.
    EXPECT_EQ(snapshot(watched), before);
    // Not paired: the delivery keeps the shot for later.
    std::lock_guard lock(state->journal.mutex);
    ASSERT_EQ(state->journal.value.size(), 1u);
    EXPECT_EQ(state->journal.value.front().status, "queued");
    EXPECT_EQ(state->journal.value.front().patient, "Петрова Анна");
}

TEST_F(Watcher, NanopixLayoutGivesOneShot) {
    // The database row is found through the name of the folder holding the image, 4711, and
    // supplies the name and sex.
    testing::make_patient_db(nanopix_database(watched), {{"4711", "Иванов", "Иван", "M"}});
    const XraySettings settings{true, "c2", "", "nanopix", watched.string()};
    ASSERT_TRUE(start_watcher(*state, settings));
    std::vector<std::uint16_t> samples(2000 * 30);
    // The values run from 100 to 4099 and repeat, so the picture has contrast and is not one flat
    // tone.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i % 4000 + 100);
    const std::string block = testing::iosm_block(2000, 30, samples);
    const auto image = watched / "Pictures" / "4711" / "img.iosm";
    testing::write_file(image, testing::zstd_compress(block));
    // A BMP next to the image must be ignored for this device.
    testing::write_file(watched / "Pictures" / "4711" / "img.bmp", "x");
    const auto before = snapshot(watched);

    ASSERT_TRUE(wait_for([&] { return !queued_files(*state).empty(); }, 5s));
    std::this_thread::sleep_for(800ms);
    const auto shots = queued();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].clinic_id, "c2");
    // Decodes the block as it was before compression, so the expected picture does not depend on
    // the program's own unpacking.
    const auto decoded = decode_iosm_block(
        {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
    EXPECT_EQ(shots[0].shot, expected_shot(image, "nanopix", "4711", "Иванов", "Иван", "male", "img", decoded.value()));
    EXPECT_EQ(snapshot(watched), before);
}

TEST_F(Watcher, StartFailuresKeepThePreviousWatcherAndSecondStartReplaces) {
    const auto other = dir.path / "other";
    std::filesystem::create_directories(other);
    ASSERT_TRUE(start_watcher(*state, {true, "c", "", "nanopix", watched.string()}));
    const FolderWatcher* first = state->watcher.value.get();

    const auto missing = start_watcher(*state, {true, "c", "", "nanopix", (dir.path / "nope").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Папка не найдена: " + (dir.path / "nope").string());
    EXPECT_EQ(state->watcher.value.get(), first);
    // A folder stored by hand or by an older version as a relative path.
    EXPECT_EQ(start_watcher(*state, {true, "c", "", "nanopix", "."}).error(),
              "Папка снимков должна быть указана полным путём, а не «.»");
    EXPECT_EQ(state->watcher.value.get(), first);

    ASSERT_TRUE(start_watcher(*state, {true, "c", "", "nanopix", other.string()}));
    EXPECT_NE(state->watcher.value.get(), first);
    // Only the second one reports: the old folder's image gives no journal entry.
    testing::write_file(watched / "1" / "a.iosm", "old");
    testing::write_file(other / "1" / "b.iosm", "new");
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(state->journal.mutex);
        return !state->journal.value.empty();
    }, 5s));
    std::this_thread::sleep_for(800ms);
    std::lock_guard lock(state->journal.mutex);
    ASSERT_EQ(state->journal.value.size(), 1u);
    EXPECT_EQ(state->journal.value.front().file, "b.iosm");
}

TEST_F(Watcher, FailedImageIsJournalledAndNotified) {
    const auto bmp = watched / "55" / "image" / "display" / "IMG9.bmp";
    testing::write_file(bmp, testing::bmp({}));
    // Called directly on the test's thread, with no watcher running, so the journal can be read
    // below without its lock.
    process(*state, {true, "c", "", "dentwin", watched.string()}, bmp);
    ASSERT_EQ(state->journal.value.size(), 1u);
    const JournalEntry& e = state->journal.value.front();
    EXPECT_EQ(e.file, "IMG9.bmp");
    // Without the DICOM file no patient name is known, so the field stays empty and the error text
    // has to explain the failure.
    EXPECT_EQ(e.patient, "");
    EXPECT_EQ(e.status, "error");
    EXPECT_EQ(e.message, "не найден файл DICOM с именем пациента");
    ASSERT_EQ(fake_shell::recorder().notifications.size(), 1u);
    EXPECT_EQ(fake_shell::recorder().notifications[0].body, "Снимок не загружен: не найден файл DICOM с именем пациента");
    EXPECT_TRUE(queued_files(*state).empty());
}

TEST_F(Watcher, LostFolderIsJournalledOnceAndWatchedAgainWhenBack) {
    // Set before the start and short enough for the loss and the return to be noticed well within
    // the 5 s limits.
    state->timing.root_recheck = 100ms;
    testing::make_patient_db(nanopix_database(watched), {{"4711", "Иванов", "Иван", "M"}});
    // The database goes away with the folder, so its bytes are kept to write it back. Without it
    // the image that arrives later would have no patient.
    const auto db = testing::read_all(nanopix_database(watched));
    ASSERT_TRUE(start_watcher(*state, {true, "c", "", "nanopix", watched.string()}));

    // Each step waits for its own journal entry before the next, because a folder removed and
    // restored between two checks might not be noticed at all.
    std::filesystem::remove_all(watched);
    ASSERT_TRUE(wait_for([&] { return journal().size() == 1; }, 5s));
    testing::write_file(nanopix_database(watched), db);
    ASSERT_TRUE(wait_for([&] { return journal().size() == 2; }, 5s));
    EXPECT_TRUE(status_running());

    std::vector<std::uint16_t> samples(40 * 30);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i);
    testing::write_file(watched / "4711" / "img.iosm", testing::zstd_compress(testing::iosm_block(40, 30, samples)));
    ASSERT_TRUE(wait_for([&] { return journal().size() == 3; }, 5s));
    // About ten more checks fit into this second, so a message repeated at each check would show
    // up in the count.
    std::this_thread::sleep_for(1s);
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 3u);
    // Newest first: index 2 is the loss, 1 the return and 0 the shot.
    EXPECT_EQ(entries[2].status, "error");
    EXPECT_EQ(entries[2].message, "папка снимков пропала: " + watched.string() +
                                      " — снимки не принимаются, пока она не появится");
    EXPECT_EQ(entries[1].status, "ok");
    EXPECT_EQ(entries[1].message,
              "папка снимков снова на месте: " + watched.string() + " — проверяю снимки, появившиеся за это время");
    EXPECT_EQ(entries[0].file, "img");
    EXPECT_EQ(entries[0].status, "queued");
    EXPECT_EQ(queued_files(*state).size(), 1u);
}

TEST_F(Watcher, SeenImagesLeftFromTheLastRunAreTakenUpOnce) {
    const auto display = watched / "55" / "image" / "display";
    const auto ready = display / "ready.bmp";
    const auto failing = display / "failing.bmp";  // its DICOM file never comes
    testing::write_file(ready, testing::bmp({}));
    testing::write_file(watched / "55" / "image" / "dcm" / "ready.dcm", testing::dicom_with_name("Петрова^Анна"));
    testing::write_file(failing, testing::bmp({}));
    // The third path was never written, so it stands for an image deleted between the two runs.
    for (const auto& path : {ready, failing, display / "gone.bmp"}) remember_seen(*state, path);
    forget_seen_in_memory();
    // Written before the program ended: no change for the new watcher to see.
    for (const auto& path : {ready, failing})
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
    std::this_thread::sleep_for(300ms);  // and their status changed well before the start

    ASSERT_TRUE(start_watcher(*state, {true, "c", "", "dentwin", watched.string()}));
    ASSERT_TRUE(wait_for([&] { return journal().size() == 2; }, 5s));
    std::this_thread::sleep_for(800ms);
    auto entries = journal();
    // The two images may finish in either order, so the entries are sorted by file name before
    // they are compared.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    ASSERT_EQ(entries.size(), 2u);  // nothing for the image that is gone
    EXPECT_EQ(entries[0].file, "failing.bmp");
    EXPECT_EQ(entries[0].status, "error");
    EXPECT_EQ(entries[1].file, "ready");
    EXPECT_EQ(entries[1].status, "queued");
    EXPECT_EQ(queued_files(*state).size(), 1u);
    // A failed image leaves the record just as a queued one does, so a later start does not try it
    // again.
    EXPECT_EQ(testing::read_all(seen_file(*state)), "[]");
}

TEST_F(Watcher, ImageCaughtByTwoEndsOfTheProgramIsJournalledAndNotified) {
    const auto image = watched / "55" / "image" / "display" / "twice.bmp";
    testing::write_file(image, testing::bmp({}));
    // Writes the record as it stands after one restart has already tried the image, which makes
    // the coming start the one that gives up.
    testing::write_file(seen_file(*state), R"([{"path":")" + image.string() + R"(","tried_again":true}])");
    std::this_thread::sleep_for(300ms);  // written before the last run

    ASSERT_TRUE(start_watcher(*state, {true, "c", "", "dentwin", watched.string()}));
    const std::string why = "программа дважды завершилась, пока снимок готовился к отправке — добавьте его вручную";
    // No waiting here: the entry must be present by the time start_watcher returns.
    ASSERT_EQ(journal().size(), 1u);
    // The time is copied from the entry itself, as it cannot be predicted; the other fields are
    // compared in full.
    EXPECT_EQ(journal()[0], (JournalEntry{journal()[0].at, "twice.bmp", "", "error", why}));
    ASSERT_EQ(fake_shell::recorder().notifications.size(), 1u);
    EXPECT_EQ(fake_shell::recorder().notifications[0].body, "Снимок не загружен: " + why);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(journal().size(), 1u);  // and not taken up a third time
    flush_seen(*state);
    EXPECT_EQ(testing::read_all(seen_file(*state)), "[]");
}

TEST_F(Watcher, AutostartRecordsItsFailure) {
    // Enabled but without a folder, so the start fails. There is no caller to show the error to,
    // and the journal entry is the only trace checked here.
    ASSERT_TRUE(save_settings(*state, {.enabled = true}));
    autostart(*state);
    ASSERT_EQ(state->journal.value.size(), 1u);
    EXPECT_EQ(state->journal.value.front().message, "Рентген не запустился: Папка не найдена: ");
    EXPECT_FALSE(state->watcher.value);

    // The folder exists and the device is valid, so the switch alone keeps the watcher from
    // starting. Being switched off is no failure, and the journal still holds one entry.
    ASSERT_TRUE(save_settings(*state, {.enabled = false, .device = "nanopix", .folder = watched.string()}));
    autostart(*state);
    EXPECT_FALSE(state->watcher.value);
    EXPECT_EQ(state->journal.value.size(), 1u);
}

}  // namespace
}  // namespace molarix::xray
