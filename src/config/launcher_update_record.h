// What a launcher that replaced itself by another build leaves for the build
// it starts, which starts with a fresh log: the version it was and the digest
// of the build it put in place. Kept in a file of its own in the data
// directory, read once and removed by the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zel::config {

// Among LAUNCHER_ENTRIES, with the temporary files of its writes.
inline constexpr std::string_view LAUNCHER_UPDATED_FILE_NAME = "launcher-updated.json";

struct LauncherUpdate {
    std::string from_version;
    std::string sha256;  // of the executable put in place
    bool operator==(const LauncherUpdate&) const = default;
};

// Records `update`, replacing an earlier record. Errors read "Write error: …".
// REQUIRES: the install lock is held.
[[nodiscard]] Status record_launcher_update(const std::filesystem::path& data_dir,
                                            const LauncherUpdate& update);

// The record left by the launcher that started this one, if any, removed so
// that only one start reports it. A record that cannot be read is removed
// too and reported as none.
// REQUIRES: the install lock is held.
std::optional<LauncherUpdate> take_launcher_update(const std::filesystem::path& data_dir);

}  // namespace zel::config
