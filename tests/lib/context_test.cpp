/*
 * Checks how make_context reads the built-in configuration, then damages that text in one spot at
 * a time and expects each result to be refused. The pages are passed in too, because the
 * configuration is checked against them.
 */
#include <gtest/gtest.h>

#include "lib/context.h"

namespace molarix {
namespace {

TEST(Context, BuiltInConfigurationReads) {
    const auto c = make_context(embedded_config(), embedded_pages());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->product_name, "Molarix");
    EXPECT_EQ(c->version, "0.7.3");
    EXPECT_EQ(c->description, "Molarix — стоматологическая CRM как нативное приложение");
    EXPECT_EQ(c->package_name, "molarix-desktop");
    // Stops the test here if the count is wrong, since the lines below index the first window.
    ASSERT_EQ(c->windows.size(), 1u);
    EXPECT_EQ(c->windows[0].label, "splash");
    EXPECT_EQ(c->windows[0].inner, (shell::Size{520, 188}));
    EXPECT_FALSE(c->windows[0].visible);
    EXPECT_FALSE(c->windows[0].decorations);
    EXPECT_EQ(c->updater.endpoints, std::vector<std::string>{"/desktop/updates/latest.json"});
    EXPECT_EQ(c->updater.pubkey.size(), 152u);
}

TEST(Context, BrokenConfigurationsAreRefused) {
    std::string good(embedded_config());
    // Changes the first match in a fresh copy, so the damage does not add up. The expectation
    // catches a search text that no longer occurs in the configuration; without a match, replace()
    // would throw.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Covers text that is not a single JSON object, a version that is missing, of the wrong type
    // or given twice, pages that are not embedded, an unknown kind of page, and grants that are
    // refused.
    const std::string broken[] = {
        "",
        "[]",
        good + "x",
        with("\"version\": \"0.7.3\",", ""),
        with("\"version\": \"0.7.3\",", "\"version\": 7,"),
        with("\"version\": \"0.7.3\",", "\"version\": \"0.7.3\", \"version\": \"0.7.3\","),
        with("\"bridge.html\",", "\"bridge.html\", \"missing.html\","),
        with("\"pages\": [\"local\"]", "\"pages\": [\"anywhere\"]"),
        with("\"save_download\",", "\"save_download\", \"shell:devtools\","),
        with("\"save_download\",", "\"save_download\", \"updater:download_and_install\","),
        with("\"page\": \"splash-macos.html\"", "\"page\": \"nowhere.html\""),
    };
    for (const auto& text : broken) EXPECT_FALSE(make_context(text, embedded_pages())) << text.substr(0, 80);
    std::vector<EmbeddedFile> no_pages;
    // The same text that reads well above fails once the pages it names are absent.
    EXPECT_FALSE(make_context(good, no_pages));
}

}  // namespace
}  // namespace molarix
