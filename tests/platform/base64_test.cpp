#include "platform/base64.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace molarix {
namespace {

TEST(Base64, StrictCanonicalDecoding) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},          // padding missing
        {"Zm8", std::nullopt},
        {"Zh==", std::nullopt},        // unused bits set: not canonical
        {"Zm9=", std::nullopt},
        {"Zm9v\n", std::nullopt},      // white space
        {"Zm\n9v", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v====", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zg==", std::nullopt},    // padding inside
        {"Z=g=", std::nullopt},
        {"-_8=", std::nullopt},        // URL alphabet
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(base64::decode(text), bytes) << '"' << text << '"';
        EXPECT_EQ(base64::decoded_size(text), bytes ? std::optional(bytes->size()) : std::nullopt) << text;
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n <= all.size(); n += 37)
        EXPECT_EQ(base64::decode(base64::encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Utf8, LossyAndDecode) {
    EXPECT_EQ(utf8::lossy("ok \xD0\xAF"), "ok \xD0\xAF");
    EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one maximal part, one replacement
    EXPECT_EQ(utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_FALSE(utf8::decode("\xC0\xAF"));  // overlong
    EXPECT_EQ(utf8::decode("я😀")->size(), 2u);
    EXPECT_EQ(utf8::lower("ÄLICE Ñ"), "älice ñ");
    EXPECT_EQ(utf8::lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace molarix
