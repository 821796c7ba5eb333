// The one rendering of system errors in the launcher's texts:
// "<description> (os error <n>)". Every module that reports an errno value
// goes through here, so the texts look alike wherever they come from.
#pragma once

#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zel {

inline std::string os_error(int err) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(err, buffer, sizeof buffer);
#else
    const char* text = strerror_r(err, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
    return fmt::format("{} (os error {})", text, err);
}

// A system error code renders like its errno; any other category keeps its
// own message.
inline std::string os_error(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return os_error(ec.value());
    }
    return ec.message();
}

}  // namespace zel
