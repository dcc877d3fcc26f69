/*
 * Checks a JSON reader that refuses what a lenient parser lets through, such as repeated keys.
 * `parse` applies this to the whole text, while `parse_record` keeps only the named top-level keys
 * and is laxer about the values of the others. Both are also held to a time limit on large input.
 */
#include "platform/json_strict.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/json_bounded.h"

namespace molarix::json_strict {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Keys must be unique within one object, at whatever depth it sits. The NUL case passes its
// length, 7 + 1 + 13 = 21 bytes, because a string built from the literal alone would end at the
// NUL.
TEST(JsonStrict, RefusesRepeatedKeysTrailingTextNulAndDeepValues) {
    struct Case {
        std::string text;
        bool read;
    } const cases[] = {
        {R"({"a":1,"b":[true,null]})", true},
        {R"([{"a":1},{"a":2}])", true},  // the same key in two objects
        {"{\"a\":1} \n", true},
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        {R"([1,{"x":[{"y":1,"y":1}]}])", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {std::string("{\"a\":1}\0{\"a\":1,\"a\":2}", 21), false},  // what follows a NUL is read too
        {R"({"a":)", false},
        {"", false},
        {"\"\xff\"", false},  // not UTF-8
        {nested(json_bounded::MAX_DEPTH), true},
        {nested(json_bounded::MAX_DEPTH + 1), false},
        {nested(1'000'000), false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.read) << c.text.substr(0, 80);
}

TEST(JsonStrict, BuildsTheSameValueAsThePlainParser) {
    const std::string text = R"({"z":[-1,1,1.0,18446744073709551615,"t\u00e9",false,null,{},[]],"a":{"b":{"c":"d"}}})";
    const auto value = parse(text);
    ASSERT_TRUE(value);
    // This comparison treats 1 and 1.0 as equal, so the number types need the checks below.
    EXPECT_EQ(*value, nlohmann::json::parse(text));
    // Types as written: a strict reader tells 1 from 1.0 and -1.
    const auto& z = (*value)["z"];
    EXPECT_TRUE(z[0].is_number_integer() && !z[0].is_number_unsigned());
    EXPECT_TRUE(z[1].is_number_unsigned());
    EXPECT_TRUE(z[2].is_number_float());
}

// A repeated key inside a skipped value is let through, but the depth limit still holds there:
// `nested(MAX_DEPTH)` inside the record's own braces is one level too deep.
TEST(JsonStrict, RecordSkipsValuesOfUnknownKeysOnly) {
    struct Case {
        std::string text;
        bool read;
    } const cases[] = {
        {R"({"known":1,"other":{"x":1,"x":2}})", true},
        {R"({"other":[{"x":1,"x":2}],"known":true})", true},
        {R"({"other":1,"other":2})", false},  // a repeated key of the record itself
        {R"({"known":1,"known":2})", false},
        {R"({"known":{"x":1,"x":2}})", false},
        {R"({"other":)" + nested(json_bounded::MAX_DEPTH) + "}", false},
        {R"({"known":1} [])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_record(c.text, {"known"}).has_value(), c.read) << c.text.substr(0, 80);

    const auto record = parse_record(R"({"other":{"deep":[1]},"known":[1,{"a":2}],"more":3})", {"known"});
    ASSERT_TRUE(record);
    // Unknown keys are left out of the result, not kept with an empty value.
    EXPECT_EQ(*record, nlohmann::json::parse(R"({"known":[1,{"a":2}]})"));
}

TEST(JsonStrict, ReadsLargeTextsInLinearTime) {
    std::string many = "[";
    while (many.size() < 1'000'000) many += "{},";
    many += "{}]";
    std::string wide = "{";
    // Gives over 80,000 different keys in one object, so comparing each new key with all earlier
    // ones would take quadratic time.
    for (int i = 0; wide.size() < 1'000'000; ++i) wide += "\"k" + std::to_string(i) + "\":{},";
    wide += "\"end\":{}}";
    const auto quick = [](auto read) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(read());
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
    };
    for (const std::string* text : {&many, &wide}) {
        EXPECT_TRUE(quick([&] { return parse(*text); })) << text->substr(0, 20);
        EXPECT_TRUE(quick([&] { return parse_record(*text, {"end"}); })) << text->substr(0, 20);
    }
}

}  // namespace
}  // namespace molarix::json_strict
