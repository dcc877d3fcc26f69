#include "platform/folder_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace molarix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Trouble = FolderWatcher::Trouble;

constexpr auto DELAY = 150ms;
constexpr auto QUIET = 4 * DELAY;  // long enough for any report of a change to have come

void write(const fs::path& path, std::string_view bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file the imaging program wrote long before the watcher started.
void write_old(const fs::path& path) {
    write(path);
    fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Watching : public ::testing::Test {
protected:
    fs::path base;
    fs::path root;
    std::unique_ptr<FolderWatcher> watcher;

    std::mutex mutex;
    std::multiset<fs::path> reports;
    std::vector<Trouble> troubles;

    void SetUp() override {
        char name[] = "/tmp/molarix-watch-XXXXXX";
        ASSERT_TRUE(::mkdtemp(name));
        base = name;
        root = base / "root";
        fs::create_directories(root);
    }
    void TearDown() override {
        watcher.reset();
        fs::remove_all(base);
    }

    void start(const fs::path& folder) {
        FolderWatcher::Handlers handlers{
            .report = [this](const FolderWatcher::Batch& batch) {
                std::lock_guard lock(mutex);
                reports.insert(batch.begin(), batch.end());
            },
            .seen = {},
            .trouble = [this](Trouble t, const std::string&) {
                std::lock_guard lock(mutex);
                troubles.push_back(t);
            },
        };
        auto made = FolderWatcher::create({.delay = DELAY, .recheck = 100ms}, std::move(handlers));
        ASSERT_TRUE(made);
        watcher = std::move(*made);
        ASSERT_TRUE(watcher->watch_recursive(folder));
    }
    std::multiset<fs::path> take() {
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    }
    // The reports once at least `count` have come and no more follow.
    std::multiset<fs::path> quiet_reports(std::size_t count) {
        wait_for([&] {
            std::lock_guard lock(mutex);
            return reports.size() >= count;
        });
        std::this_thread::sleep_for(QUIET);
        return take();
    }
    std::vector<Trouble> seen_troubles() {
        std::lock_guard lock(mutex);
        return troubles;
    }
    // Waits until the file, written now, is reported: every watch up to its folder is in place.
    void settle(const fs::path& probe) {
        write(probe);
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard lock(mutex);
            return reports.contains(probe);
        }));
        std::this_thread::sleep_for(QUIET);
        take();
    }
};

TEST_F(Watching, RenamesAndMovesInsideTheTreeReportNothingAndTheWatchesFollow) {
    write_old(root / "1234" / "image" / "display" / "a.bmp");
    write_old(root / "1234" / "image" / "dcm" / "a.dcm");
    fs::create_directories(root / "archive");
    start(root);
    settle(root / "1234" / "image" / "display" / "probe");

    fs::rename(root / "1234", root / "5678");
    fs::rename(root / "5678" / "image", root / "archive" / "image");
    std::this_thread::sleep_for(QUIET);
    EXPECT_TRUE(take().empty());

    // The moved folder is still watched, under its new path.
    const auto later = root / "archive" / "image" / "display" / "b.bmp";
    write(later);
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{later});
    EXPECT_TRUE(seen_troubles().empty());
}

TEST_F(Watching, NewFolderGivesExactlyItsFilesOnceAndOneMovedInCountsAsNew) {
    start(root);
    settle(root / "probe");

    const auto card = root / "4711" / "image" / "display";
    const std::set<fs::path> written = {card / "a.bmp", card / "b.bmp", root / "4711" / "image" / "dcm" / "a.dcm"};
    for (const auto& f : written) write(f);
    const auto got = quiet_reports(written.size());
    EXPECT_EQ(std::set<fs::path>(got.begin(), got.end()), written);
    EXPECT_EQ(got.size(), written.size());  // each once

    write(base / "outside" / "c.bmp");
    fs::rename(base / "outside", root / "moved-in");
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{root / "moved-in" / "c.bmp"});
}

TEST_F(Watching, FolderMovedOutReportsNothingLater) {
    write_old(root / "1234" / "image" / "a.bmp");
    start(root);
    settle(root / "1234" / "image" / "probe");

    fs::rename(root / "1234", base / "gone");
    std::this_thread::sleep_for(QUIET);
    write(base / "gone" / "image" / "b.bmp");
    write(base / "gone" / "c.bmp");
    std::this_thread::sleep_for(QUIET);
    EXPECT_TRUE(take().empty());
    settle(root / "still-watched");  // the rest of the tree is
}

TEST_F(Watching, RootDeletedIsLostOnceAndWatchedAgainWhenBack) {
    write_old(root / "old" / "a.bmp");
    start(root);
    settle(root / "old" / "probe");

    fs::remove_all(root);
    ASSERT_TRUE(wait_for([&] { return seen_troubles().size() == 1; }));
    fs::create_directories(root / "1234");
    write_old(root / "1234" / "there-before.bmp");
    ASSERT_TRUE(wait_for([&] { return seen_troubles().size() == 2; }));
    EXPECT_EQ(seen_troubles(), (std::vector<Trouble>{Trouble::RootLost, Trouble::RootBack}));

    write(root / "1234" / "new.bmp");
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{root / "1234" / "new.bmp"});
}

TEST_F(Watching, LargeTreeStartAndStopDoNotWaitForTheWalk) {
    constexpr int CARDS = 400, SUBFOLDERS = 10;
    for (int c = 0; c < CARDS; ++c)
        for (int s = 0; s < SUBFOLDERS; ++s) fs::create_directories(root / std::to_string(c) / std::to_string(s));

    // What the walk costs when made on the spot.
    const int fd = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto walk_start = std::chrono::steady_clock::now();
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory()) inotify_add_watch(fd, entry.path().c_str(), IN_CLOSE_WRITE | IN_CREATE);
    const auto walk = std::chrono::steady_clock::now() - walk_start;
    ::close(fd);

    const auto started_at = std::chrono::steady_clock::now();
    start(root);
    const auto start_took = std::chrono::steady_clock::now() - started_at;
    EXPECT_LT(start_took * 5, walk) << "the start waited for the walk";

    // Stopped in the middle of its walk, the watcher lets go at once and reports nothing more.
    const auto stopping_at = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping_at, 20ms);
    write(root / "0" / "0" / "after-stop.bmp");
    std::this_thread::sleep_for(QUIET);
    EXPECT_TRUE(take().empty());

    // A watcher left to walk watches the whole tree.
    start(root);
    settle(root / std::to_string(CARDS - 1) / std::to_string(SUBFOLDERS - 1) / "deep.bmp");
}

}  // namespace
}  // namespace molarix
