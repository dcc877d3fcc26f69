#include <gtest/gtest.h>

#include "credentials/protect.h"
#include "fixture.h"
#include "microscope/settings.h"
#include "platform/keychain_memory.h"

namespace molarix::microscope {
namespace {

using Settings = testing::Station;

TEST_F(Settings, FileReadByTheRecordRule) {
    MicroscopeSettings only_720;
    only_720.quality = "720";
    MicroscopeSettings named;
    named.plaque_title = "Улыбка";
    const struct {
        const char* text;
        MicroscopeSettings expected;
    } cases[] = {
        {R"({"quality":"720"})", only_720},
        {R"({"quality":"720","live":"yes"})", {}},                    // one wrong type spoils the whole record
        {R"({"plaque_title":"Улыбка","from_a_later_version":[1]})", named},
        {R"({"quality":"720","quality":"720"})", {}},                 // a key given twice
        {R"({"quality":"720"} trailing)", {}},
        {"not json", {}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        write(settings_file(state), c.text);
        EXPECT_EQ(load_settings(state), c.expected) << c.text;
    }
    std::filesystem::remove(settings_file(state));
    EXPECT_EQ(load_settings(state), MicroscopeSettings{});
    EXPECT_EQ(MicroscopeSettings{}.source, "http://192.168.1.1:8080/?action=stream");
}

TEST_F(Settings, SavedWholeInKeyOrderAndUnknownKeysDropped) {
    write(settings_file(state), R"({"plaque_line2":"site.example","extra":true})");
    auto s = load_settings(state);
    s.live = false;
    ASSERT_TRUE(save_settings(state, s));
    EXPECT_EQ(read(settings_file(state)), R"({
  "source": "http://192.168.1.1:8080/?action=stream",
  "live": false,
  "record": true,
  "quality": "1080",
  "plaque_enabled": true,
  "plaque_title": "",
  "plaque_line1": "",
  "plaque_line2": "site.example"
})");
}

TEST_F(Settings, SaveReportsTheSystemsText) {
    write(state.data_dir, "a file where the folder should be");
    const auto saved = save_settings(state, {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(Settings, KeyTrimmedSealedAndDeletedByBlanks) {
    EXPECT_FALSE(load_key(state));
    ASSERT_TRUE(save_key(state, " \u00a0abcd-efgh-1234\t\n"));
    EXPECT_EQ(load_key(state), "abcd-efgh-1234");
    EXPECT_EQ(read(key_file(state)).find("abcd"), std::string::npos);  // sealed, never in the clear

    ASSERT_TRUE(save_key(state, " \u2003 "));
    EXPECT_FALSE(std::filesystem::exists(key_file(state)));
    EXPECT_FALSE(load_key(state));
    EXPECT_TRUE(save_key(state, ""));  // nothing stored: still fine
}

TEST_F(Settings, KeyThatDoesNotOpenIsNoKey) {
    ASSERT_TRUE(save_key(state, "abcd"));
    auto sealed = read(key_file(state));
    sealed.back() ^= 1;
    write(key_file(state), sealed);
    EXPECT_FALSE(load_key(state));

    // Sealed under another computer's key.
    ASSERT_TRUE(save_key(state, "abcd"));
    keychain_memory::reset();
    keychain::forget_key();  // the kept key goes too, as on another computer
    EXPECT_FALSE(load_key(state));

    for (const std::string_view content : {std::string_view(""), std::string_view("\xff\xfe")}) {
        write(key_file(state), *keychain::protect(content, keychain::Direction::Seal));
        EXPECT_FALSE(load_key(state));
    }
}

TEST(StreamOptionsArgument, RequiredKeysAndTypes) {
    const auto parse = [](const char* text) { return nlohmann::json::parse(text).get<StreamOptions>(); };
    const auto o = parse(R"({"live":true,"record":false,"quality":"720","overlay_png":null,"more":1})");
    EXPECT_TRUE(o.live);
    EXPECT_FALSE(o.record);
    EXPECT_EQ(o.quality, "720");
    EXPECT_FALSE(o.overlay_png);
    EXPECT_EQ(parse(R"({"live":true,"record":false,"quality":"","overlay_png":"iVBO"})").overlay_png, "iVBO");
    for (const char* bad : {R"({"live":true,"record":false})", R"({"live":1,"record":false,"quality":"720"})",
                            R"({"live":true,"record":false,"quality":"720","overlay_png":5})"})
        EXPECT_ANY_THROW(parse(bad)) << bad;
}

}  // namespace
}  // namespace molarix::microscope
