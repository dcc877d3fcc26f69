#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fake_shell.h"
#include "microscope/state.h"

namespace molarix::microscope::testing {

// A 1 by 1 transparent PNG, in Base64.
inline constexpr std::string_view TINY_PNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A station over a scratch data folder and Desktop, finding the ffmpeg stand-in, with short waits.
class Station : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The payloads of an event sent to the bridge window so far.
    std::vector<shell::Json> events(const std::string& name);
    // Waits (up to 10 s) for the n-th end event.
    shell::Json ended(std::size_t n = 1);
    static void write(const std::filesystem::path& path, std::string_view bytes);
    static std::string read(const std::filesystem::path& path);

    std::filesystem::path root;
    std::filesystem::path desktop;
    StreamState state;
};

}  // namespace molarix::microscope::testing
