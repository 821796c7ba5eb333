// File details that POSIX leaves each system to spell its own way.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <expected>
#include <filesystem>
#include <string_view>

namespace zel::platform {

// The modification time of a stat result, to the nanosecond (st_mtim on
// Linux, st_mtimespec on macOS).
inline timespec modification_time(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

// A new file in `directory` that has no name, open for reading and writing
// (close-on-exec, mode 0600): O_TMPFILE where the system and the file system
// have it, else a file named `prefix` and six random characters that is
// unlinked at once. Fails with an errno value.
[[nodiscard]] std::expected<int, int> open_unnamed_file(const std::filesystem::path& directory,
                                                        std::string_view prefix);

}  // namespace zel::platform
