#include "platform/json_bounded.h"

#include <string>

#include <gtest/gtest.h>

namespace molarix::json_bounded {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonBounded, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        bool within;
    } const cases[] = {
        {nested(MAX_DEPTH), true},
        {nested(MAX_DEPTH + 1), false},
        {std::string(MAX_DEPTH, '{') + "\"a\":1" + std::string(MAX_DEPTH, '}'), true},
        {"[\"" + std::string(1000, '[') + "\"]", true},         // brackets inside a text
        {"[\"\\\"" + std::string(1000, '[') + "\"]", true},     // after an escaped quote
        {"[\"\\\\\"," + nested(MAX_DEPTH) + "]", false},         // the string ends at the escaped backslash
        {std::string(100, ']') + nested(MAX_DEPTH), true},       // stray closers do not buy depth
    };
    for (const auto& c : cases) EXPECT_EQ(within_depth(c.text), c.within) << c.text.substr(0, 80);
}

TEST(JsonBounded, DeepValueIsDiscardedWithoutRecursing) {
    // Far deeper than the stack would take if it reached the parser.
    const std::string deep = nested(1'000'000);
    EXPECT_TRUE(parse(deep).is_discarded());
    EXPECT_TRUE(parse_ordered(deep).is_discarded());
    EXPECT_TRUE(parse("{\"a\":").is_discarded());
    const auto ok = parse_ordered(R"({"b":1,"a":[2]})");
    ASSERT_FALSE(ok.is_discarded());
    EXPECT_EQ(ok.dump(), R"({"b":1,"a":[2]})");
}

// The parser would stop at a NUL and take what came before it for the whole text.
TEST(JsonBounded, NulByteIsNotJson) {
    for (const std::string_view text : {std::string_view("\"a\"\0x", 5), std::string_view("{\"a\":1}\0", 8),
                                        std::string_view("[\"a\0\"]", 6)}) {
        EXPECT_TRUE(parse(text).is_discarded()) << text.size();
        EXPECT_TRUE(parse_ordered(text).is_discarded()) << text.size();
    }
}

}  // namespace
}  // namespace molarix::json_bounded
