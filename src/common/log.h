// Named log targets. Every module logs through the logger of its own target
// so the log shows where an entry came from ("zel_launcher::installer").
// Before the entry point has installed the logging (unit tests, tools), the
// loggers write wherever spdlog's default logger writes.
#pragma once

#include <spdlog/spdlog.h>

#include <map>
#include <string>
#include <string_view>

namespace zel::log {

inline constexpr std::string_view MAIN = "zel_launcher";
inline constexpr std::string_view INSTALLER = "zel_launcher::installer";
inline constexpr std::string_view VERSION_CHECK = "zel_launcher::version_check";
inline constexpr std::string_view SELF_UPDATE = "zel_launcher::self_update";
inline constexpr std::string_view APP_LAUNCHER = "zel_launcher::app_launcher";
inline constexpr std::string_view DOWNLOADER = "zel_launcher::downloader";

// The logger for a target, created on first use with the default logger's
// sinks and the level configured for that target (else the default level).
// Safe to call from any thread.
spdlog::logger& target(std::string_view name);

// Levels for loggers created from now on, and for those that exist already:
// `per_target` by exact target name, `fallback` for every other target.
void set_levels(std::map<std::string, spdlog::level::level_enum> per_target,
                spdlog::level::level_enum fallback);

}  // namespace zel::log
