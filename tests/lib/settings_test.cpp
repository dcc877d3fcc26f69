#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "immutable.h"
#include "lib/settings.h"

namespace molarix {
namespace {

struct SettingsCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and free of
    // spaces and punctuation.
    const char* name;
    const char* text;
    AppSettings expected;
};

class SettingsText : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsText, LoadsToExpectedFlags) { EXPECT_EQ(AppSettings::parse(GetParam().text), GetParam().expected); }

const AppSettings DEFAULTS{};

// notifications_enabled is required and mobile_mode is not: "only_mobile" loses its true flag and
// gives the defaults, while "mobile_missing" reads the absent flag as false. One bad value also
// drops the good one beside it, as in "mobile_wrong_type", where 1 is not taken for true. A key
// repeated at the top level refuses the text even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsText,
    testing::Values(
        SettingsCase{"both", R"({"notifications_enabled": false, "mobile_mode": true})", {false, true}},
        SettingsCase{"mobile_missing", R"({"notifications_enabled": false})", {false, false}},
        SettingsCase{"only_mobile", R"({"mobile_mode": true})", DEFAULTS},
        SettingsCase{"text_false", R"({"notifications_enabled": "false", "mobile_mode": true})", DEFAULTS},
        SettingsCase{"mobile_wrong_type", R"({"notifications_enabled": false, "mobile_mode": 1})", DEFAULTS},
        SettingsCase{"duplicate_key", R"({"notifications_enabled": false, "notifications_enabled": false})", DEFAULTS},
        // Unknown keys are skipped whatever they hold, repeated keys inside them included.
        SettingsCase{"duplicate_inside_unknown",
                     R"({"notifications_enabled": false, "x": {"a": 1, "a": 2}, "y": [{"b": 1, "b": 1}]})", {false, false}},
        SettingsCase{"unknown_key_twice", R"({"notifications_enabled": false, "x": 1, "x": 2})", DEFAULTS},
        SettingsCase{"unknown_value_not_json", R"({"notifications_enabled": false, "x": {"a": }})", DEFAULTS},
        SettingsCase{"unknown_key_kept", R"({"theme": [1, {"b": null}], "notifications_enabled": false, "mobile_mode": true})",
                     {false, true}},
        SettingsCase{"trailing_text", R"({"notifications_enabled": false} x)", DEFAULTS},
        SettingsCase{"trailing_space", "{\"notifications_enabled\": false}  \n", {false, false}},
        SettingsCase{"not_object", "[true]", DEFAULTS},
        SettingsCase{"empty", "", DEFAULTS},
        SettingsCase{"not_utf8", "{\"notifications_enabled\": false, \"k\": \"\xff\"}", DEFAULTS}),
    [](const auto& info) { return info.param.name; });

class SettingsFile : public testing::Test {
protected:
    // The folder is removed but not created, because the tests need to see whether load leaves it
    // missing and save makes it. The variable is set again before each test, since one of them
    // unsets it.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("molarix-settings-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
    EXPECT_EQ(AppSettings::load(), DEFAULTS);
    EXPECT_FALSE(std::filesystem::exists(molarix_data_dir()));
}

TEST_F(SettingsFile, SaveWritesExactFormAndCreatesFolder) {
    ASSERT_TRUE((AppSettings{.notifications_enabled = true, .mobile_mode = true}.save()));
    std::ifstream in(molarix_data_dir() / "settings.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The stored form is fixed to the byte: two spaces of indent, this key order and no newline at
    // the end.
    EXPECT_EQ(text, "{\n  \"notifications_enabled\": true,\n  \"mobile_mode\": true\n}");
    EXPECT_EQ(AppSettings::load(), (AppSettings{true, true}));
}

TEST_F(SettingsFile, AFailedSaveLeavesTheOldFileWholeAndGivesTheReason) {
    ASSERT_TRUE((AppSettings{.notifications_enabled = false, .mobile_mode = true}.save()));
    if (!test::set_immutable(molarix_data_dir(), true)) GTEST_SKIP() << "no immutable folders here";
    const auto saved = AppSettings{.notifications_enabled = true, .mobile_mode = false}.save();
    test::set_immutable(molarix_data_dir(), false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(AppSettings::load(), (AppSettings{false, true}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(molarix_data_dir()), {}), 1);
    EXPECT_EQ(settings_not_saved_message(saved.error()),
              "Не удалось сохранить настройки: нет прав на запись (Operation not permitted). "
              "Переключатель остался в прежнем положении.");
    EXPECT_EQ(settings_not_saved_message(std::make_error_code(std::errc::no_space_on_device)),
              "Не удалось сохранить настройки: на диске нет места (No space left on device). "
              "Переключатель остался в прежнем положении.");
}

TEST_F(SettingsFile, DataDirFollowsTheSystemFolder) {
    EXPECT_EQ(molarix_data_dir(), dir_ / "Molarix");
    unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // Copied before HOME is unset. An empty copy means there was no value worth restoring.
    const std::string saved = home ? home : "";
    unsetenv("HOME");
    // With neither variable set, the data folder falls back to the working directory.
    EXPECT_EQ(molarix_data_dir(), std::filesystem::path(".") / "Molarix");
    if (!saved.empty()) setenv("HOME", saved.c_str(), 1);
}

TEST(UnreadPayload, ReadsOnlyWholeCountsInRange) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> count;
    };
    // The count must be written as a whole number that fits 32 unsigned bits: 4294967295 is read,
    // and one more is refused instead of wrapping to 0. 3.0 is refused although its value is
    // whole. A repeated "count" is refused, but a repeated key inside an unknown value does no
    // harm.
    const Case cases[] = {
        {R"({"count": 3})", 3},
        {R"({"count": 0, "other": "x"})", 0},
        {R"({"count": 4294967295})", 4294967295u},
        {R"({"count": 4294967296})", std::nullopt},
        {R"({"count": -1})", std::nullopt},
        {R"({"count": 2.5})", std::nullopt},
        {R"({"count": 3.0})", std::nullopt},
        {R"({"count": "3"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"count": 1, "count": 2})", std::nullopt},
        {R"({"count": 1, "meta": {"id": 1, "id": 2}})", 1},
        {R"(3)", std::nullopt},
        {R"({"count": 1e400})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto payload = UnreadPayload::parse(c.text);
        SCOPED_TRACE(c.text);
        // Stops the test when the two disagree, so the expected count below is dereferenced only
        // when it exists.
        ASSERT_EQ(payload.has_value(), c.count.has_value());
        if (payload) {
            EXPECT_EQ(payload->count, *c.count);
        }
    }
}

}  // namespace
}  // namespace molarix
