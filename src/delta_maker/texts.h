// The delta maker's messages.
#pragma once

#include <string_view>

namespace zel::delta_maker::texts {

// {path}, {what went wrong}
inline constexpr std::string_view CANNOT_MAKE = "Cannot make a delta from {}: {}";
// {cached frame}, {what went wrong}
inline constexpr std::string_view CANNOT_KEEP_FRAME = "Cannot keep a compressed frame as {}: {}";

}  // namespace zel::delta_maker::texts
