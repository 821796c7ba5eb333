// The self-update's own texts.
#pragma once

#include <string_view>

namespace zel::self_update::text {

// Inside "Cannot replace launcher binary: {}": the download is not a program
// this computer runs as the launcher (the expected format, then why).
inline constexpr std::string_view NOT_A_LAUNCHER =
    "the download is not a launcher executable for this computer ({}): {}";

}  // namespace zel::self_update::text
