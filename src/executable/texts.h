// The texts of the executable-format reader.
#pragma once

#include <string_view>

namespace zel::executable::text {

inline constexpr std::string_view NOT_AN_EXECUTABLE = "not an executable program: {}";
inline constexpr std::string_view CANNOT_READ = "cannot be read: {}";

}  // namespace zel::executable::text
