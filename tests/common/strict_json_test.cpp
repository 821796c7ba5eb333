// The shared JSON reader: exactly one document with only whitespace after
// it (a NUL byte included, which the lexer alone takes for the end of the
// input), numbers as the records read them, and the limits: a document is
// read exactly when its nesting and its number of values lie within them,
// and refused as soon as the parse passes either.
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::json {
namespace {

TEST(StrictJsonLimits, ReadsExactlyWhatLiesWithinThem) {
    constexpr Limits limits{3, 6};
    const struct {
        const char* text;
        const char* error;  // nullptr: read
    } cases[] = {
        {"0", nullptr},
        {"[[[]]]", nullptr},
        {R"({"a": [{"b": 1}]})", nullptr},
        {"[[[[]]]]", "nested too deeply (more than 3 levels)"},
        {R"({"a": [{"b": {}}]})", "nested too deeply (more than 3 levels)"},
        {"[1, 2, 3, 4, 5]", nullptr},
        {"[1, 2, 3, 4, 5, 6]", "too many values (more than 6)"},
        {R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5})", nullptr},
        {R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6})", "too many values (more than 6)"},
        // A value replaced by a repeated key was built all the same, so it counts.
        {R"({"a": 1, "a": 2, "a": 3, "a": 4, "a": 5, "a": 6})", "too many values (more than 6)"},
        // Refused where it passes the limit, before the rest is even looked at.
        {"[[[[ this is not JSON", "nested too deeply (more than 3 levels)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = parse(c.text, limits);
        if (c.error == nullptr) {
            EXPECT_TRUE(doc.has_value()) << doc.error();
        } else {
            ASSERT_FALSE(doc.has_value());
            EXPECT_EQ(doc.error(), c.error);
        }
    }
}

TEST(StrictJsonLimits, DefaultsRefuseTheHostileShapesEarly) {
    EXPECT_EQ(parse(std::string(8 << 20, '[')).error(), "nested too deeply (more than 32 levels)");
    std::string zeros = "[";
    for (int i = 0; i < 200'000; ++i)
        zeros += "0,";
    zeros += "0]";
    EXPECT_EQ(parse(zeros).error(), "too many values (more than 100000)");
    EXPECT_TRUE(parse(std::string(31, '[') + std::string(31, ']')).has_value());
}

// A version.json or state.json made of a document, a NUL and anything after
// it was read as the first document. The cases are those of a public JSON
// conformance suite on NUL bytes and on what may follow a document.
TEST(StrictJsonFault5, NulByteEndsNoDocument) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        const char* error;  // nullptr: read
    } cases[] = {
        {R"({"a": 1})"s + '\0',
         "trailing data at line 1, column 9: a NUL byte after the document, "
         "where only whitespace may follow"},
        {R"({"a": 1})"s + '\0' + "garbage",
         "trailing data at line 1, column 9: a NUL byte after "
         "the document, where only whitespace may follow"},
        {"{\"a\": 1}\n"s + '\0' + R"({"a": 2})",
         "trailing data at line 2, column 1: a NUL byte after the document, where only whitespace "
         "may follow"},
        {"123"s + '\0',
         "trailing data at line 1, column 4: a NUL byte after the document, where "
         "only whitespace may follow"},
        {"["s + '\0' + "]", "syntax error at line 1, column 2: a NUL byte"},
        {"{\"a\":\n  [1,"s + '\0' + " 2]}", "syntax error at line 2, column 6: a NUL byte"},
        {R"(["a)"s + '\0' + R"(a"])", "syntax error at line 1, column 4: a NUL byte"},
        {"\0"s, "syntax error at line 1, column 1: a NUL byte"},
        {R"(["a\u0000a"])", nullptr},  // an escaped NUL is an ordinary character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto doc = parse(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(doc.has_value()) << doc.error();
        } else {
            ASSERT_FALSE(doc.has_value());
            EXPECT_EQ(doc.error(), c.error);
        }
    }
}

TEST(StrictJson, OnlyWhitespaceFollowsTheDocument) {
    const struct {
        const char* text;
        bool read;
    } cases[] = {
        {"[\"a\"]\n", true},
        {" \t\r\n[] \t\r\n", true},
        {"{\"a\":\"b\"}#{}", false},
        {"{}}", false},
        {"[\"x\"]]", false},
        {"[][]", false},
        {"{\"a\":1}/**/", false},
        {"[1]x", false},
        {"{} {}", false},
        {"[]\f", false},  // form feed is no JSON whitespace
        {"", false},
        {" ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text).has_value(), c.read);
    }
}

// What a size or count field takes: a plain integer up to 2^64 - 1.
TEST(StrictJson, UnsignedFieldsTakePlainIntegersOnly) {
    const struct {
        const char* number;
        bool syntax;  // the document itself is JSON
        bool read;
    } cases[] = {
        {"0", true, true},
        {"18446744073709551615", true, true},
        {"18446744073709551616", true, false},
        {"100000000000000000000", true, false},
        {"-0", true, false},
        {"-1", true, false},
        {"1.0", true, false},
        {"1e3", true, false},
        {"\"1\"", true, false},
        {"01", false, false},
        {"+1", false, false},
        {"-", false, false},
        {".5", false, false},
        {"1.", false, false},
        {"1e", false, false},
        {"0x1", false, false},
        {"NaN", false, false},
        {"Infinity", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        auto doc = parse(std::string(R"({"size": )") + c.number + "}");
        ASSERT_EQ(doc.has_value(), c.syntax) << (doc ? "" : doc.error());
        if (!doc)
            continue;
        auto record = Record::of(*doc, doc->value, "a");
        ASSERT_TRUE(record.has_value());
        auto size = record->required_u64("size");
        EXPECT_EQ(size.has_value(), c.read);
        if (!c.read) {
            EXPECT_EQ(size.error(), "invalid type for `size`: expected an unsigned 64-bit integer");
        }
    }
}

}  // namespace
}  // namespace zel::json
