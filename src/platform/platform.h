// The few operating-system services the launcher needs that portable C++ and
// POSIX do not spell the same everywhere: the running executable's path, the
// user database, process replacement and detached spawning. Everything here is safe to call from
// any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::platform {

namespace fs = std::filesystem;

// Bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A path's display form: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const fs::path& path);

// Path of the running executable as the system reports it, not resolved
// further. Fails with an errno value.
[[nodiscard]] std::expected<fs::path, int> current_exe();

// Home directory field of the user database entry for the real user id, if
// there is a non-empty one.
std::optional<fs::path> user_database_home();

// Replaces the running process by `program`, with argv[0] = the program path
// itself, no further arguments, the same environment and working directory,
// and no signals blocked whatever the calling thread had blocked. Returns
// only on failure, with the errno value (the caller's signal mask restored).
[[nodiscard]] std::expected<void, int> replace_process(const fs::path& program);

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// Starts `program` with no arguments, the launcher's environment plus
// `overrides` (replacing variables of the same name), inherited working
// directory and standard streams, and no signals blocked. Does not wait for
// the program; the child is detached so that no zombie is left behind while
// the launcher still runs.
// Fails with the errno value of the failed start (for example EACCES).
[[nodiscard]] std::expected<void, int> spawn_detached(const fs::path& program,
                                                      const EnvironmentOverrides& overrides);

}  // namespace zel::platform
