// The one rendering of system errors in the launcher's texts.
#include "common/os_error.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace zel {
namespace {

// Each case expects os_error to give the same text, the description then "(os error N)", for a raw
// errno and for error codes of both categories.
TEST(OsErrorTest, DescriptionThenNumber) {
    struct Case {
        int err;
        std::string text;
    };
    // 9999 is no known errno, so its description is "Unknown error 9999".
    const std::vector<Case> cases = {
        {EACCES, "Permission denied (os error 13)"},
        {ENOENT, "No such file or directory (os error 2)"},
        {EXDEV, "Invalid cross-device link (os error 18)"},
        {ETXTBSY, "Text file busy (os error 26)"},
        {9999, "Unknown error 9999 (os error 9999)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_error(c.err), c.text);
        EXPECT_EQ(os_error(std::error_code(c.err, std::generic_category())), c.text);
        // The category of the error code must not change the text.
        EXPECT_EQ(os_error(std::error_code(c.err, std::system_category())), c.text);
    }
}

}  // namespace
}  // namespace zel
