// Standard base64 (RFC 4648, with "=" padding) for keys and signatures that
// travel as one line of text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: only the standard alphabet, the length a multiple of four, padding
// only at the end and unused bits zero, so one byte string has one text.
// Nothing when the text is not such base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zel
