/*
 * Runs prune_logs on a real folder whose files have been given chosen ages, then checks which
 * names are left. One moment, now, serves both to age the files and as the time of pruning, so the
 * limits are compared exactly however long the test takes.
 */
#include "lib/log_pruning.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace molarix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LogPruning, OnlyLogFilesOlderThanThirtyDaysAndNeverTheOpenOne) {
    const fs::path folder = fs::temp_directory_path() / ("molarix-pruning-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "old.log");  // a folder, whatever its name
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* name;
        fs::file_time_type::duration age;
        bool kept;
    };
    // The limit itself is still kept: an age of LOG_MAX_AGE stays, and half a second more is
    // deleted. A time in the future gives a negative age and stays too.
    const Case cases[] = {
        {"just-over.log", LOG_MAX_AGE + 500ms, false},
        {"a-year.log", 365 * 24h, false},
        {"exactly.log", LOG_MAX_AGE, true},
        {"just-under.log", LOG_MAX_AGE - 1s, true},
        {"future.log", -1h, true},
        {"capitals.LOG", 365 * 24h, true},
        {"notes.txt", 365 * 24h, true},
        {"Molarix.log", 365 * 24h, true},  // the file being written
    };
    for (const Case& c : cases) {
        std::ofstream(folder / c.name) << "x";
        fs::last_write_time(folder / c.name, now - c.age);
    }
    // Old enough and named like a log, so its being a folder is what has to save it.
    fs::last_write_time(folder / "old.log", now - 365 * 24h);
    fs::create_symlink(folder / "a-year.log", folder / "link.log");

    prune_logs(folder, now, folder / "Molarix.log");
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / "old.log"));

    prune_logs(folder / "missing", now, {});  // nothing to list, nothing happens
    fs::remove_all(folder);
}

}  // namespace
}  // namespace molarix
