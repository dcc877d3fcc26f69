#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/log.h"

namespace molarix {
namespace {

TEST(Log, RollsOverAndKeepsEveryFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("molarix-log-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since every file found
    // here is counted.
    std::filesystem::remove_all(dir);
    log::init(dir, "Molarix");
    const std::string chunk(100'000, 'x');
    for (int i = 0; i < 120; ++i) log::info("{} {}", i, chunk);
    log::debug("dropped line");

    std::set<std::string> names;
    std::uintmax_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
        EXPECT_EQ(e.path().extension(), ".log");
        EXPECT_LE(e.file_size(), log::ROLL_OVER_BYTES);
        total += e.file_size();
    }
    EXPECT_GE(names.size(), 3u);
    EXPECT_TRUE(names.contains("Molarix.log"));
    // The sum exceeds the 12,000,000 bytes of payload, so no older file was deleted on rolling
    // over.
    EXPECT_GT(total, 120u * chunk.size());

    std::ifstream current(dir / "Molarix.log");
    const std::string text{std::istreambuf_iterator<char>(current), {}};
    EXPECT_NE(text.find("119 x"), std::string::npos);
    EXPECT_EQ(text.find("dropped line"), std::string::npos);
    std::filesystem::remove_all(dir);
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The file fails (a full disk: the log is /dev/full; a data folder that cannot hold the log
// folder) and comes back; the lines of the meantime are counted once in the file.
TEST(Log, AFileThatFailedIsOpenedAgainAndToldWhatItMissed) {
    using namespace std::chrono_literals;
    const auto root = std::filesystem::temp_directory_path() / ("molarix-log-fail-" + std::to_string(::getpid()));
    struct Case {
        const char* name;
        void (*break_it)(const std::filesystem::path& dir);
        const char* in_the_way;  // below the log folder's parent
        const char* reason;
    };
    const Case cases[] = {
        {"full disk",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir);
             std::filesystem::create_symlink("/dev/full", dir / "Molarix.log");
         },
         "logs/Molarix.log", "No space left on device"},
        {"no folder", [](const std::filesystem::path& dir) { std::ofstream(dir) << "a file"; }, "logs",
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        const auto dir = root / "logs";
        c.break_it(dir);
        log::init(dir, "Molarix", 100ms);
        for (int i = 0; i < 3; ++i) log::info("missed {}", i);
        std::filesystem::remove(root / c.in_the_way);  // room again
        std::this_thread::sleep_for(150ms);
        log::info("back");
        log::info("and on");
        const std::string text = read_all(dir / "Molarix.log");
        EXPECT_EQ(text.find("missed"), std::string::npos) << text;
        const auto note = text.find(fmt::format("log: 3 line(s) not written to this file ({})", c.reason));
        EXPECT_NE(note, std::string::npos) << text;
        EXPECT_LT(note, text.find("back")) << text;
        EXPECT_NE(text.find("] and on\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("not written", text.find('\n', note)), std::string::npos) << text;
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace molarix
