/*
 * Writes about 12 MB of log lines and checks that they are spread over several files of limited
 * size, with none of them lost.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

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

}  // namespace
}  // namespace molarix
