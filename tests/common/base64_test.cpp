// The strict base64 of signatures and public keys: standard alphabet, "="
// padding, nothing else accepted.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

TEST(Base64Test, RoundTripsAndRefusesWhatIsNotStrictBase64) {
    // Lengths 0 to 4 give every padding form, and the last input holds a zero byte, so its string
    // is built with an explicit length.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : cases) {
        std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
        EXPECT_EQ(base64_encode(raw), text);
        EXPECT_EQ(base64_decode(text), raw) << text;
    }
    // Short padding, text after padding, a blank, a line end and characters outside the standard
    // alphabet must all be refused.
    for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\n", "Zm-_"}) {
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace zel
