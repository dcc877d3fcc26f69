#include "platform/folder_watcher.h"

#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <semaphore>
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
    std::function<void(const fs::path&)> seen_hook;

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
            .seen = [this](const fs::path& path) {
                if (seen_hook) seen_hook(path);
            },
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

TEST_F(Watching, RootDeletedAndMadeAgainAtOnceGivesEachImageOnce) {
    write_old(root / "old" / "a.bmp");
    start(root);
    settle(root / "old" / "probe");

    // All of it before the watcher can have looked: the new folder's files came with no watch.
    fs::remove_all(root);
    write(root / "1234" / "first.bmp");
    write(root / "second.bmp");
    ASSERT_TRUE(wait_for([&] { return seen_troubles().size() == 2; }));
    EXPECT_EQ(seen_troubles(), (std::vector<Trouble>{Trouble::RootLost, Trouble::RootBack}));
    EXPECT_EQ(quiet_reports(2), (std::multiset<fs::path>{root / "1234" / "first.bmp", root / "second.bmp"}));

    write(root / "1234" / "new.bmp");
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{root / "1234" / "new.bmp"});
}

TEST_F(Watching, FolderMovedOutAndReplacedAtOnceStaysWatched) {
    write_old(root / "1234" / "a.bmp");
    write_old(root / "5678" / "b.bmp");
    start(root);
    settle(root / "1234" / "probe");

    // Replaced under the same name, and moved out and straight back in.
    fs::rename(root / "1234", base / "gone");
    write(root / "1234" / "new.bmp");
    fs::rename(root / "5678", base / "away");
    fs::rename(base / "away", root / "5678");
    const auto got = quiet_reports(2);
    EXPECT_EQ(got.count(root / "1234" / "new.bmp"), 1u);
    EXPECT_EQ(got.count(root / "5678" / "b.bmp"), 1u);  // back from outside counts as new

    // Well after the moves, both folders are still watched.
    write(root / "1234" / "later.bmp");
    write(root / "5678" / "later.bmp");
    write(base / "gone" / "not-ours.bmp");
    EXPECT_EQ(quiet_reports(2), (std::multiset<fs::path>{root / "1234" / "later.bmp", root / "5678" / "later.bmp"}));
}

TEST_F(Watching, FileMovedInWithItsOldTimeDuringTheFirstWalkIsReported) {
    for (int c = 0; c < 300; ++c) fs::create_directories(root / std::to_string(c) / "image");
    write_old(base / "old.bmp");
    start(root);
    fs::rename(base / "old.bmp", root / "299" / "image" / "old.bmp");
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{root / "299" / "image" / "old.bmp"});
}

// The system's queue of events overflows while the thread is busy: a large folder moved in
// while the handler is slow, then a flood of changes. What came during the flood is found again.
TEST_F(Watching, AfterAnOverflowTheTreeIsWalkedAgainForWhatWasMissed) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limit_file >> limit;
    ASSERT_GT(limit, 0);

    // The watcher's thread may still report after the body returns, before the tear-down stops
    // it: what its hook touches must outlive the body.
    static std::binary_semaphore hold{0};
    static std::atomic<bool> first{false};
    first = false;
    seen_hook = [](const fs::path&) {
        if (first.exchange(false)) hold.acquire();
    };
    start(root);
    settle(root / "probe");
    first = true;

    constexpr int IMAGES = 1500;
    for (int i = 0; i < IMAGES; ++i) write_old(base / "card" / (std::to_string(i) + ".bmp"));
    fs::rename(base / "card", root / "card");
    ASSERT_TRUE(wait_for([&] { return !first; }));  // the thread is held inside the walk

    // Two files changed in turn: no two events alike in a row, so none are merged.
    const auto flood_a = root / "flood-a", flood_b = root / "flood-b";
    write(flood_a), write(flood_b);
    std::fstream a(flood_a, std::ios::in | std::ios::out), b(flood_b, std::ios::in | std::ios::out);
    for (long i = 0; i < limit; ++i) {
        (i % 2 ? a : b).seekp(0).put('y').flush();
    }
    write(root / "late.bmp");
    hold.release();

    const auto got = quiet_reports(IMAGES + 3);
    EXPECT_EQ(got.count(root / "late.bmp"), 1u);
    EXPECT_EQ(got.count(root / "probe"), 0u);  // reported before the overflow: not again
    EXPECT_EQ(got.count(root / "card" / "0.bmp"), 1u);
    EXPECT_EQ(got.count(root / "card" / (std::to_string(IMAGES - 1) + ".bmp")), 1u);
    const auto troubles = seen_troubles();
    EXPECT_NE(std::find(troubles.begin(), troubles.end(), Trouble::Overflow), troubles.end());

    write(root / "after.bmp");
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{root / "after.bmp"});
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

// Mounting and lowering the watch limit need namespaces of the test's own (a user namespace whose
// root the test is, with its own mounts): a ctest entry of its own runs these under `unshare`,
// and the ordinary run skips them.
class WatchingNamespaces : public Watching {
protected:
    void SetUp() override {
        if (!std::getenv("MOLARIX_OWN_NAMESPACES")) GTEST_SKIP() << "needs namespaces of its own";
        Watching::SetUp();
    }
    void TearDown() override {
        watcher.reset();
        while (::umount2(root.c_str(), MNT_DETACH) == 0) {
        }
        Watching::TearDown();
    }
    void mount_disk() { ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno); }
    static void watch_limit(int watches) {
        std::ofstream("/proc/sys/user/max_inotify_watches") << watches << std::flush;
    }
};

TEST_F(WatchingNamespaces, DiskUnmountedAndMountedAgainOverTheFolderIsWatched) {
    mount_disk();
    start(root);
    settle(root / "probe");

    ASSERT_EQ(::umount(root.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_for([&] { return seen_troubles().size() == 2; }));  // the bare mount point is back
    mount_disk();
    write(root / "1234" / "a.bmp");
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{root / "1234" / "a.bmp"});
    EXPECT_EQ(seen_troubles(), (std::vector<Trouble>{Trouble::RootLost, Trouble::RootBack, Trouble::RootSwapped}));

    write(root / "b.bmp");
    EXPECT_EQ(quiet_reports(1), std::multiset<fs::path>{root / "b.bmp"});
}

TEST_F(WatchingNamespaces, FoldersBeyondTheWatchLimitAreToldOnceAndWatchedWhenThereIsRoom) {
    constexpr int CARDS = 8;
    for (int c = 0; c < CARDS; ++c) fs::create_directories(root / std::to_string(c));
    watch_limit(4);  // the root and three cards
    start(root);
    ASSERT_TRUE(wait_for([&] { return !seen_troubles().empty(); }));
    std::multiset<fs::path> images;
    for (int c = 0; c < CARDS; ++c) write(*images.insert(root / std::to_string(c) / "early.bmp"));
    std::this_thread::sleep_for(QUIET);  // several rechecks, each refused again
    EXPECT_EQ(seen_troubles(), std::vector<Trouble>{Trouble::WatchFailed});

    watch_limit(1000);
    EXPECT_EQ(quiet_reports(CARDS), images);
    images.clear();
    for (int c = 0; c < CARDS; ++c) write(*images.insert(root / std::to_string(c) / "late.bmp"));
    EXPECT_EQ(quiet_reports(CARDS), images);
    EXPECT_EQ(seen_troubles(), std::vector<Trouble>{Trouble::WatchFailed});
}

}  // namespace
}  // namespace molarix
