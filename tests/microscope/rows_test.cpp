#include <algorithm>

#include <gtest/gtest.h>

#include "fixture.h"
#include "lib/commands.h"
#include "microscope/settings.h"

namespace molarix::microscope {
namespace {

// The table's rows: the caller check before anything else, then the bodies' answers as the page
// reads them.
class Rows : public testing::Station {
protected:
    static const AppContext& context() {
        static const AppContext c = *make_context(embedded_config(), embedded_pages());
        return c;
    }
    void SetUp() override {
        Station::SetUp();
        app.stream.data_dir = state.data_dir;
        app.stream.desktop = state.desktop;
        app.stream.ffmpeg_paths = state.ffmpeg_paths;
    }
    Answer call(const std::string& name, const std::string& caller, Json args = Json::object()) {
        const auto& table = command_table();
        const auto it = std::ranges::find(table, name, &Command::name);
        EXPECT_NE(it, table.end()) << name;
        return it->call(app, {caller, "molarix://localhost/bridge.html"}, args);
    }
    AppState app{context(), "https://crm.molarix.example"};
};

TEST_F(Rows, EveryCommandRefusesOtherWindows) {
    const Json options = {{"live", false}, {"record", true}, {"quality", "720"}};
    const std::pair<const char*, Json> commands[] = {
        {"microscope_settings_get", Json::object()},  {"microscope_settings_save", {{"settings", Json::object()}}},
        {"microscope_key_save", {{"key", "k"}}},      {"microscope_key_status", Json::object()},
        {"microscope_stream_start", {{"options", options}}}, {"microscope_stream_stop", Json::object()},
        {"microscope_stream_running", Json::object()}, {"microscope_snap", {{"source", "http://cam/"}}},
        {"microscope_net_status", {{"source", "http://cam/"}}}, {"microscope_today", Json::object()},
        {"microscope_open_folder", Json::object()},   {"microscope_open_studio", Json::object()},
    };
    for (const auto& [name, args] : commands) {
        const auto got = call(name, "main", args);
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), "Forbidden caller 'main'");
    }
    EXPECT_FALSE(std::filesystem::exists(root / "data"));
    EXPECT_FALSE(std::filesystem::exists(desktop));
    EXPECT_TRUE(fake_shell::recorder().opened.empty());
}

TEST_F(Rows, AnswersAsThePageReadsThem) {
    EXPECT_EQ(*call("microscope_settings_get", "bridge"), MicroscopeSettings{}.to_json());
    EXPECT_FALSE(call("microscope_settings_save", "bridge", {{"settings", {{"live", "yes"}}}}));
    ASSERT_TRUE(call("microscope_settings_save", "bridge", {{"settings", {{"quality", "720"}}}}));
    EXPECT_EQ((*call("microscope_settings_get", "bridge"))["quality"], "720");

    EXPECT_EQ(*call("microscope_key_status", "bridge"), Json(false));
    EXPECT_EQ(*call("microscope_key_save", "bridge", {{"key", " k-1 "}}), Json(nullptr));
    EXPECT_EQ(*call("microscope_key_status", "bridge"), Json(true));

    EXPECT_EQ(*call("microscope_stream_running", "bridge"), Json(false));
    EXPECT_EQ(call("microscope_stream_start", "bridge", {{"options", {{"live", true}}}}).error().substr(0, 13),
              "invalid args ");
    EXPECT_EQ(call("microscope_today", "bridge")->dump(), R"({"snaps":0,"videos":0})");
    const auto net = *call("microscope_net_status", "bridge", {{"source", "no address"}});
    EXPECT_EQ(net.begin().key(), "camera");
    EXPECT_EQ(net["camera"], false);
    EXPECT_TRUE(net["internet"].is_boolean());  // whether this machine reaches the ingest is not for the test to say
    EXPECT_TRUE(net["tool_missing"].is_null());
}

}  // namespace
}  // namespace molarix::microscope
