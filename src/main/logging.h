// The process-wide log: "launcher.log" in the data directory, truncated at
// every start, or the standard output when that file cannot be created.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zel {

// Entry layout: "2026-01-15T08:30:12.345678Z  INFO zel_launcher: Starting UI..."
// (UTC with microseconds, level right-aligned in five characters, target, message).
inline constexpr const char* LOG_PATTERN = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

// Creates the file at `log_file` (truncating it) and routes every logger's
// INFO and above there. When the file cannot be created, or no path is given,
// entries go to the standard output instead, filtered by SPDLOG_LEVEL and
// coloured unless NO_COLOR is set. Never fails towards the caller.
void init_logging(const std::optional<std::filesystem::path>& log_file);

}  // namespace zel
