#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "microscope/ffmpeg.h"
#include "microscope/media.h"
#include "microscope/plate.h"
#include "microscope/secrets.h"
#include "microscope/settings.h"
#include "microscope/stream.h"
#include "platform/base64.h"
#include "platform/local_time.h"

namespace molarix::microscope {
namespace {

using namespace std::chrono_literals;

TEST(StreamText, ProgressFigures) {
    EXPECT_EQ(parse_kbps("1234.5kbits/s"), 1234.5);
    EXPECT_EQ(parse_kbps(" 80kbits/skbits/s"), 80);
    EXPECT_EQ(parse_kbps("N/A"), 0);

    ProgressParser p;
    const struct {
        const char* line;
        std::optional<StreamProgress> out;
    } lines[] = {
        {"frame=10", std::nullopt},
        {"no equals sign", std::nullopt},
        {"fps=25.0", std::nullopt},
        {"bitrate=1234.5kbits/s", std::nullopt},
        {"speed= 1.01x", std::nullopt},
        {"out_time_us=4500000", StreamProgress{25, 1234.5, 1.01, 4}},
        {"fps=N/A", std::nullopt},  // unreadable: the figure stays
        {"bitrate=N/A", std::nullopt},
        {"speed=N/A", std::nullopt},
        {"out_time_us=+2000000", StreamProgress{25, 0, 0, 2}},
        {"out_time_us=-5", StreamProgress{25, 0, 0, 0}},
        {"out_time_us=N/A", StreamProgress{25, 0, 0, 0}},
    };
    for (const auto& l : lines) EXPECT_EQ(p.feed(l.line), l.out) << l.line;
}

TEST(StreamText, MainError) {
    EXPECT_EQ(main_error({}), "");
    EXPECT_EQ(main_error({"one", "two"}), "two");
    EXPECT_EQ(main_error({"x", "Connection refused", "Cannot open y"}), "Connection refused");
    EXPECT_EQ(main_error({"Failed", "permission denied"}), "permission denied");  // the marks are case-sensitive
}

TEST(StreamText, SecretsMasked) {
    EXPECT_EQ(redact("key abc and abc", "abc"), "key •••• and ••••");
    EXPECT_EQ(redact("unchanged", ""), "unchanged");
    const auto secrets = camera_secrets("http://op%40x:p%3Ass@cam:8080/?action=stream");
    EXPECT_EQ(mask("Cannot open http://op%40x:p%3Ass@cam:8080/ as op@x / p:ss", secrets),
              "Cannot open http://••••@cam:8080/ as •••• / ••••");
    EXPECT_TRUE(camera_secrets("http://cam:8080/?a=b@c").empty());
    EXPECT_TRUE(camera_secrets("no address").empty());
}

TEST(Plate, OnlyAPngImagePasses) {
    const std::string png = *base64::decode(testing::TINY_PNG);
    auto with_size = [&](std::uint8_t width) {
        std::string header = png;
        header[19] = static_cast<char>(width);  // the low byte of the width
        return header;
    };
    const struct {
        std::string bytes;
        bool png;
    } cases[] = {
        {png, true},
        {"Клиника Улыбка", false},
        {png.substr(0, 8), false},                 // the signature alone
        {png.substr(0, png.size() - 12), false},   // cut before its end marker
        {png.substr(0, png.size() - 1), false},    // the end marker cut short
        {with_size(0), false},                     // no width
        {png.substr(0, 33) + png.substr(png.size() - 12), false},  // no picture data
        {png.substr(0, 8) + png.substr(16), false},  // the header's chunk missing
        {png + "trailing", true},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_png(c.bytes), c.png) << c.bytes.size();
}

class Stream : public testing::Station {
protected:
    void SetUp() override {
        Station::SetUp();
        write(settings_file(state), R"({"source":"http://operator:s3cret@127.0.0.1:9/"})");
    }
    std::expected<StreamStarted, std::string> start(StreamOptions o) { return start_stream(state, o); }
};

TEST_F(Stream, RefusalsLeaveNothingRunning) {
    ::setenv("MOLARIX_STREAM_TARGET", "rtmps://127.0.0.1:1/live2/x", 1);
    EXPECT_EQ(start({.live = true, .record = false, .quality = "1080"}).error(),
              "Сначала сохраните ключ трансляции YouTube");
    EXPECT_EQ(start({.live = false, .record = false, .quality = "1080"}).error(), "Включите трансляцию или запись");
    EXPECT_EQ(start({.live = false, .record = true, .quality = "1080", .overlay_png = "iVBO!w=="}).error(),
              "Плашка: Invalid symbol 33, offset 4.");
    EXPECT_EQ(start({.live = false, .record = true, .quality = "1080", .overlay_png = base64::encode("a text")}).error(),
              PLATE_NOT_PNG);
    EXPECT_FALSE(std::filesystem::exists(overlay_file(state)));
    EXPECT_FALSE(std::filesystem::exists(desktop));
    write(desktop, "a file where the Desktop should be");
    EXPECT_EQ(start({.live = false, .record = true, .quality = "1080"}).error(),
              "Не удаётся записать на Рабочий стол: Not a directory");
    state.desktop = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_EQ(start({.live = false, .record = true, .quality = "1080"}).error(), "Не найдена папка «Рабочий стол»");
    state.ffmpeg_paths = std::vector<std::filesystem::path>{root / "none"};
    EXPECT_EQ(start({.live = false, .record = true, .quality = "1080"}).error(), std::string(FFMPEG_MISSING));
    EXPECT_FALSE(state.is_running());
    EXPECT_TRUE(events("microscope-stream-ended").empty());
    ::unsetenv("MOLARIX_STREAM_TARGET");
}

TEST_F(Stream, RecordingStoppedByTheUser) {
    state.now = [] { return local_time::Clock::from_time_t(1'800'000'000); };
    const auto started = start({.live = false, .record = true, .quality = "720", .overlay_png = std::string(testing::TINY_PNG)});
    ASSERT_TRUE(started) << started.error();
    const auto expected_path = (desktop / "Microscope" / local_time::format(state.now(), "%Y-%m-%d") / "Видео" /
                                ("video_" + local_time::format(state.now(), "%H-%M-%S") + ".mp4"))
                                   .string();
    EXPECT_EQ(started->record_path, expected_path);
    EXPECT_EQ(read(overlay_file(state)), *base64::decode(testing::TINY_PNG));
    EXPECT_EQ(start({.live = false, .record = true, .quality = "720"}).error(), "Эфир уже идёт");

    for (int i = 0; i < 200 && events("microscope-stream-progress").size() < 2; ++i) std::this_thread::sleep_for(10ms);
    const auto progress = events("microscope-stream-progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(today(state)->videos, 0u);  // not finished yet
    EXPECT_EQ(progress[0].dump(), R"({"fps":25.0,"bitrate_kbps":1234.5,"speed":1.01,"seconds":4})");
    EXPECT_EQ(progress[1].dump(), R"({"fps":25.0,"bitrate_kbps":0.0,"speed":0.0,"seconds":0})");

    stop_stream(state);
    EXPECT_FALSE(state.is_running());
    EXPECT_EQ(ended().dump(), shell::Json({{"by_user", true},
                                           {"error", "[http @ 0x1] Cannot open http://••••@127.0.0.1:9/ for "},
                                           {"record_path", expected_path}})
                                  .dump());
    EXPECT_EQ(state.next_id.load(), 1u);
    EXPECT_EQ(today(state)->videos, 1u);
}

TEST_F(Stream, EndingByItselfReportsTheMaskedError) {
    ASSERT_TRUE(save_key(state, "live-key-77"));
    ::setenv("FAKE_FFMPEG_SECRET", "live-key-77", 1);
    ::setenv("FAKE_FFMPEG_MODE", "fail", 1);
    ASSERT_TRUE(start({.live = true, .record = true, .quality = "1080"}));
    const auto end = ended();
    EXPECT_EQ(end["by_user"], false);
    EXPECT_EQ(end["error"], "[http @ 0x1] Cannot open http://••••@127.0.0.1:9/ for ••••");
    EXPECT_TRUE(end["record_path"].is_null());  // ffmpeg never made the file
    ::unsetenv("FAKE_FFMPEG_SECRET");

    ::unsetenv("FAKE_FFMPEG_MODE");
    ASSERT_TRUE(start({.live = false, .record = true, .quality = "1080"}));
    EXPECT_EQ(state.next_id.load(), 2u);
    stop_stream(state);
    EXPECT_EQ(ended(2)["by_user"], true);
}

TEST_F(Stream, ARecordingThatWritesNoFrameFailsAndGoes) {
    std::size_t n = 0;
    for (const char* mode : {"hang", "partial"}) {
        ::setenv("FAKE_FFMPEG_MODE", mode, 1);
        const auto asked = std::chrono::steady_clock::now();
        const auto started = start({.live = false, .record = true, .quality = "1080"});
        ASSERT_TRUE(started) << mode;
        const auto end = ended(++n);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, state.timing.first_frame + 1s) << mode;
        EXPECT_EQ(end["by_user"], false) << mode;
        EXPECT_TRUE(end["record_path"].is_null()) << mode;
        EXPECT_FALSE(std::filesystem::exists(*started->record_path)) << mode;
        EXPECT_EQ(today(state)->videos, 0u) << mode;
        if (mode == std::string_view("hang")) {
            EXPECT_EQ(end["error"], "ffmpeg не записал ни одного кадра за 10 секунд: [http @ 0x1] Cannot open "
                                    "http://••••@127.0.0.1:9/ for ");
        }
    }
    ::unsetenv("FAKE_FFMPEG_MODE");
}

TEST_F(Stream, AChildThatIgnoresTheStopIsKilled) {
    std::size_t n = 0;
    for (const char* mode : {"deaf", "wrapper"}) {
        ::setenv("FAKE_FFMPEG_MODE", mode, 1);
        ASSERT_TRUE(start({.live = false, .record = true, .quality = "1080"})) << mode;
        const auto asked = std::chrono::steady_clock::now();
        stop_stream(state);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_GE(took, state.timing.stop_grace) << mode;
        EXPECT_LT(took, state.timing.stop_grace + 1s) << mode;
        EXPECT_EQ(ended(++n)["by_user"], true) << mode;
        EXPECT_FALSE(state.is_running()) << mode;
    }
    ::unsetenv("FAKE_FFMPEG_MODE");
}

TEST_F(Stream, TheProgramsEndStopsTheStreamAndRefusesNewOnes) {
    EXPECT_EQ(start({.live = false, .record = true, .quality = "1080", .overlay_png = std::string(16 * 1024 * 1024 + 4, 'A')})
                  .error(),
              "Плашка: больше 12 МБ");
    EXPECT_FALSE(std::filesystem::exists(overlay_file(state)));
    ASSERT_TRUE(start({.live = false, .record = true, .quality = "1080"}));
    EXPECT_FALSE(close_if_idle(state));
    shut_down(state);
    EXPECT_FALSE(state.is_running());
    EXPECT_EQ(ended()["by_user"], true);
    EXPECT_EQ(start({.live = false, .record = true, .quality = "1080"}).error(), "Программа закрывается");
    EXPECT_TRUE(close_if_idle(state));
}

TEST_F(Stream, StopWithNothingRunningReturnsAtOnce) {
    const auto asked = std::chrono::steady_clock::now();
    stop_stream(state);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 50ms);
}

}  // namespace
}  // namespace molarix::microscope
