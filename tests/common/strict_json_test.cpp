// The limits of the shared JSON reader: a document is read exactly when its
// nesting and its number of values lie within them, and refused as soon as
// the parse passes either.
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

}  // namespace
}  // namespace zel::json
