// UTF-8 checks for text that arrives as bytes: names in archives and
// manifests, environment variables, paths. Independent of the locale.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zel {

// Bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A path as the launcher shows it in texts: its bytes with invalid UTF-8
// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace zel
