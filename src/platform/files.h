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

// The change time of a stat result (st_ctim on Linux, st_ctimespec on macOS):
// nobody can set it back, so an equal one shows the inode was left alone.
inline timespec change_time(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_ctimespec;
#else
    return st.st_ctim;
#endif
}

inline bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A new file in `directory` that has no name, open for reading and writing
// (close-on-exec, mode 0600): O_TMPFILE where the system and the file system
// have it, else a file named `prefix` and six random characters that is
// unlinked at once. Fails with an errno value.
[[nodiscard]] std::expected<int, int> open_unnamed_file(const std::filesystem::path& directory,
                                                        std::string_view prefix);

// How share_file gave a file its new name.
enum class Sharing {
    Clone,  // an inode of its own that shares the data blocks
    Link,   // the same inode: a hard link
};

// Which ways share_file may take; tests turn them off one by one.
struct SharingWays {
    bool clone = true;
    bool link = true;
};

// Gives the regular file open on `from_fd`, named `from_name` in `from_dir`,
// the new name `to_name` in `to_dir` without copying its data: a clone
// where the file system offers one (clonefile on APFS, FICLONE on Linux),
// with the source's permission bits and times; else a hard link. Neither
// follows a link. Fails with an errno value when neither can be made
// (EXDEV, EMLINK, EPERM, ENOTSUP ...), leaving nothing at `to_name`: the
// caller copies then. A link that would name another file than the one open
// on `from_fd` (its name was replaced meanwhile) is undone: ESTALE.
[[nodiscard]] std::expected<Sharing, int> share_file(int from_fd, int from_dir,
                                                     const char* from_name, int to_dir,
                                                     const char* to_name, SharingWays ways = {});

}  // namespace zel::platform
