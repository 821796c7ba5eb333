// The persisted record of what is installed ("state.json"): components by id
// with the digest they were installed from, the versions of the last update
// run, and the launcher's own installation. Loading never fails; a missing or
// damaged file is the empty state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zel::config {

struct ComponentState {
    std::string version;
    std::string sha256;
    // The launch targets (relative to the data directory, "/"-separated) that
    // the installation had right after it was made; a target not listed was
    // never there, so its absence is nothing to repair. None for an
    // installation recorded before this was kept ("provides" absent).
    std::optional<std::vector<std::string>> provides;
    bool operator==(const ComponentState&) const = default;
};

struct LocalState {
    std::optional<std::string> app_version;
    std::optional<std::string> launcher_version;
    std::map<std::string, ComponentState> components;
    std::optional<bool> installed;
    std::optional<std::string> install_path;
    bool operator==(const LocalState&) const = default;
};

// A state of a few components takes a few kilobytes; a larger file is
// damaged (or not ours) and reads as the empty state without being read whole.
inline constexpr std::size_t MAX_STATE_BYTES = 1 << 20;

LocalState load_local_state(const std::filesystem::path& path);

// Strict reading of the file's text; the error text is the reader's own.
[[nodiscard]] Result<LocalState> parse_local_state(std::string_view text);

// The exact indented text that save_local_state writes (no final newline).
std::string serialize_local_state(const LocalState& state);

// Removes the temporary files of saves that were cut off ("state.json.tmp-"
// and a process id, beside `path`). Nothing else is touched; failures are
// ignored.
// REQUIRES: the caller holds the install lock, so no save is under way.
void remove_save_leftovers(const std::filesystem::path& path);

// Errors: "Cannot create state dir: {}", "Serialize error: {}", "Write error: {}".
[[nodiscard]] Status save_local_state(const LocalState& state, const std::filesystem::path& path);

}  // namespace zel::config
