#include <stdlib.h>

#include <errno.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.h"
#include "fake_shell.h"
#include "fixture.h"
#include "microscope/disk.h"
#include "microscope/ffmpeg.h"
#include "microscope/media.h"
#include "platform/local_time.h"

namespace molarix::microscope {
namespace {

TEST(HostPort, Table) {
    using HP = std::optional<std::pair<std::string, std::uint16_t>>;
    const struct {
        const char* address;
        HP expected;
    } cases[] = {
        {"http://192.168.1.1:8080/?action=stream", HP{{"192.168.1.1", 8080}}},
        {"https://cam.local/x", HP{{"cam.local", 443}}},
        {"rtmps://a.example?x", HP{{"a.example", 443}}},
        {"http://cam", HP{{"cam", 80}}},
        {"HTTPS://cam", HP{{"cam", 80}}},  // the scheme is compared as written
        {"http://cam:+81/", HP{{"cam", 81}}},
        {"http://user:pw@cam:8080/", HP{{"cam", 8080}}},
        {"http://[::1]:8080/", HP{{"::1", 8080}}},
        {"http://cam:65536/", std::nullopt},
        {"http://cam:80a/", std::nullopt},
        {"http://cam:/", std::nullopt},
        {"192.168.1.1:8080", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host_port(c.address), c.expected) << c.address;
}

TEST(Disk, FaultsInTheUsersWords) {
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {ENOSPC, "На Рабочем столе нет места"},
        {EDQUOT, "На Рабочем столе нет места"},
        {EROFS, "Не удаётся записать на Рабочий стол: Read-only file system"},
        {EIO, "Не удаётся записать на Рабочий стол: Input/output error"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_fault_text({c.error, std::system_category()}), c.text) << c.error;
}

using Media = testing::Station;

TEST_F(Media, TheDesktopIsProbedAndLeftAsItWas) {
    std::filesystem::create_directories(desktop);
    EXPECT_EQ(desktop_fault(desktop, 1024), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(desktop));
    EXPECT_EQ(desktop_fault(desktop, UINTMAX_MAX), std::string(NO_ROOM));
    EXPECT_EQ(desktop_fault(desktop / "gone", 0), "Не удаётся записать на Рабочий стол: No such file or directory");

    std::filesystem::remove(desktop);
    write(desktop, "a file where the Desktop should be");
    EXPECT_EQ(snap(state, "http://cam/").error(), "Не удаётся записать на Рабочий стол: Not a directory");
}

TEST_F(Media, CountsOnlyTodaysExactEndings) {
    // 23:59:59 and one second later, in the local time zone.
    std::tm evening{};
    evening.tm_year = 2026 - 1900;
    evening.tm_mon = 11;
    evening.tm_mday = 19;
    evening.tm_hour = 23;
    evening.tm_min = 59;
    evening.tm_sec = 59;
    evening.tm_isdst = -1;
    auto now = local_time::Clock::from_time_t(std::mktime(&evening));
    state.now = [&now] { return now; };

    EXPECT_EQ(today(state)->to_json().dump(), R"({"snaps":0,"videos":0})");
    const auto day = desktop / "Microscope" / "2026-12-19";
    EXPECT_FALSE(std::filesystem::exists(desktop / "Microscope"));  // counting creates nothing
    write(day / "Снимки" / "snap_1.jpg", "");
    write(day / "Снимки" / "snap_2.JPG", "");
    std::filesystem::create_directories(day / "Снимки" / "folder.jpg");
    write(day / "Видео" / "video_1.mp4", "");
    EXPECT_EQ(today(state)->to_json().dump(), R"({"snaps":2,"videos":1})");

    now += std::chrono::seconds(1);
    EXPECT_EQ(today_dir(state), desktop / "Microscope" / "2026-12-20");
    EXPECT_EQ(today(state)->snaps, 0u);
}

TEST_F(Media, WithoutADesktop) {
    state.desktop = [] { return std::optional<std::filesystem::path>(); };
    const std::string text = "Не найдена папка «Рабочий стол»";
    EXPECT_EQ(today(state).error(), text);
    EXPECT_EQ(snap(state, "http://cam/").error(), text);
    EXPECT_EQ(open_folder(state).error(), text);
}

TEST_F(Media, OpenFolderMakesTodaysFolder) {
    ASSERT_TRUE(open_folder(state));
    const auto dir = *today_dir(state);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(fake_shell::recorder().opened.back(), dir.string());
    ASSERT_TRUE(open_studio());
    EXPECT_EQ(fake_shell::recorder().opened.back(), STUDIO_URL);
}

TEST_F(Media, Snapshots) {
    const auto now = state.now();
    state.now = [now] { return now; };
    const auto path = snap(state, "http://cam/");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), *today_dir(state) / "Снимки");
    EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("snap_"));
    EXPECT_EQ(read(*path), "picture");

    // All within one second: each failure leaves the earlier snapshot as it was, unless ffmpeg
    // had begun writing over it; nothing of a failed one stays.
    const auto file = *today_dir(state) / "Снимки" / timed_name(state, "snap", "jpg");
    write(file, "earlier");
    const struct {
        const char* mode;
        std::string error;
        bool earlier_stays;
    } failures[] = {
        {"fail", "Камера не отдала кадр. last words", true},
        {"hang", "Камера не ответила за 10 секунд", false},
        {"partial", "Камера не отдала кадр. av_interleaved_write_frame(): No space left on device", false},
    };
    for (const auto& f : failures) {
        ::setenv("FAKE_FFMPEG_MODE", f.mode, 1);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(snap(state, "http://operator:s3cret@127.0.0.1:9/").error(), f.error) << f.mode;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, state.timing.snap_timeout + std::chrono::seconds(1));
        EXPECT_EQ(std::filesystem::exists(file), f.earlier_stays) << f.mode;
        if (f.earlier_stays) {
            EXPECT_EQ(read(file), "earlier");
        }
        EXPECT_EQ(today(state)->snaps, f.earlier_stays ? 1u : 0u) << f.mode;
    }

    // One being taken is not counted yet.
    ::setenv("FAKE_FFMPEG_MODE", "slow", 1);
    state.timing.snap_timeout = std::chrono::seconds(10);
    std::thread taking([&] { EXPECT_TRUE(snap(state, "http://cam/")); });
    for (int i = 0; i < 100 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(today(state)->snaps, 0u);
    taking.join();
    EXPECT_EQ(today(state)->snaps, 1u);
    ::unsetenv("FAKE_FFMPEG_MODE");

    state.ffmpeg_paths = std::vector<std::filesystem::path>{root / "none"};
    EXPECT_EQ(snap(state, "http://cam/").error(), FFMPEG_MISSING);
    const auto net = net_status(state, "http://cam:99999/");
    EXPECT_FALSE(net.camera);
    EXPECT_EQ(net.tool_missing, std::string(FFMPEG_MISSING));
}

}  // namespace
}  // namespace molarix::microscope
