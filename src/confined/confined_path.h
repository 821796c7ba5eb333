// Walking from a trusted root directory (the data directory) down to a path
// below it without ever following a symbolic link on the way. Components may
// leave links below the root (a tar.gz may hold any); a later destination or
// download path that passed through one would write wherever it points. Each
// step is opened relative to the one before with no-follow, so the check and
// the use are the same open. The root itself may be or lie below a link.
// Blocking file-system calls; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/unique_fd.h"

namespace zel::confined {

namespace fs = std::filesystem;

struct WalkError {
    // A step below the root is a symbolic link; otherwise `err` says why.
    bool through_link = false;
    int err = 0;
    // The path (root joined with the steps so far) where the walk stopped.
    fs::path at;
};

// Opens the directory `relative` below `root` ("" or "." is the root), one
// step at a time with no-follow; with `create`, missing steps are made
// (mode 0777 less the umask).
[[nodiscard]] std::expected<UniqueFd, WalkError> open_directory_below(const fs::path& root,
                                                                      const fs::path& relative,
                                                                      bool create);

// The same from an open directory; `shown_root` only names it in errors.
[[nodiscard]] std::expected<UniqueFd, WalkError> open_directory_below(int root_fd,
                                                                      const fs::path& shown_root,
                                                                      const fs::path& relative,
                                                                      bool create);

// Makes the directories on the way to the file `relative` below `root` and
// removes a symbolic link standing at its name, so that opening root/relative
// with no-follow creates a file there.
[[nodiscard]] std::expected<void, WalkError> prepare_file_below(const fs::path& root,
                                                                const fs::path& relative);

// Removes `name` in `dir_fd` if it is a symbolic link (dangling or not), so
// that what is written there next replaces the link instead of its target.
// The errno value on failure.
[[nodiscard]] std::expected<void, int> remove_link_at(int dir_fd, const std::string& name);

}  // namespace zel::confined
