// Step-by-step no-follow walks below a root directory.
#include "confined/confined_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/file_io.h"

namespace zel::confined {

namespace {

// Refuses to follow a link at `name` and refuses anything that is not a directory, so each step of
// a walk is checked by the same open that uses it.
int open_directory_at(int dir_fd, const char* name) {
    return open_retrying(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// A name that cannot be stat'ed reads as "not a link", so a missing entry keeps the error of the
// failed open.
bool is_link_at(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::expected<UniqueFd, WalkError> open_directory_below(int root_fd, const fs::path& shown_root,
                                                        const fs::path& relative, bool create) {
    // A close-on-exec duplicate, so the caller keeps ownership of `root_fd`; each later assignment
    // to `current` closes the level above.
    UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        return std::unexpected(WalkError{false, errno, shown_root});
    }
    fs::path at = shown_root;
    // Path iteration yields "" after a trailing separator, and "." means "stay here"; both are
    // skipped, so "a/./b/" walks just "a" and "b".
    for (const fs::path& step : relative) {
        const std::string& name = step.native();
        if (name.empty() || name == ".") {
            continue;
        }
        at /= step;
        // ".." would climb above the root, so it is refused; `at` already includes it for the
        // error.
        if (name == "..") {
            return std::unexpected(WalkError{false, EINVAL, at});
        }
        int fd = open_directory_at(current.get(), name.c_str());
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted when the directory appeared between the open and mkdirat; the
            // reopen below still uses no-follow, so a link put there instead is caught.
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(WalkError{false, errno, at});
            }
            fd = open_directory_at(current.get(), name.c_str());
        }
        if (fd < 0) {
            // Linux and macOS both give ELOOP for a link under O_NOFOLLOW, but
            // O_DIRECTORY may win with ENOTDIR: ask the entry itself.
            const int err = errno;
            if (is_link_at(current.get(), name.c_str())) {
                return std::unexpected(WalkError{true, ELOOP, at});
            }
            return std::unexpected(WalkError{false, err, at});
        }
        current = UniqueFd(fd);
    }
    return current;
}

std::expected<UniqueFd, WalkError> open_directory_below(const fs::path& root,
                                                        const fs::path& relative, bool create) {
    // No O_NOFOLLOW here, because the root itself may be or lie below a link.
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid() && errno == ENOENT && create) {
        // The root is trusted: missing parts of it are made as any caller would.
        std::error_code ec;
        // The error code is ignored: if creating fails, the open below fails and its errno is
        // reported.
        fs::create_directories(root, ec);
        root_fd = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!root_fd.valid()) {
        return std::unexpected(WalkError{false, errno, root});
    }
    return open_directory_below(root_fd.get(), root, relative, create);
}

std::expected<void, WalkError> prepare_file_below(const fs::path& root, const fs::path& relative) {
    auto parent = open_directory_below(root, relative.parent_path(), true);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    // Only a symbolic link is removed; a regular file or directory at the name is left for the
    // caller's open to deal with.
    if (auto removed = remove_link_at(parent->get(), relative.filename().native()); !removed) {
        return std::unexpected(WalkError{false, removed.error(), root / relative});
    }
    return {};
}

std::expected<void, int> remove_link_at(int dir_fd, const std::string& name) {
    if (is_link_at(dir_fd, name.c_str()) && ::unlinkat(dir_fd, name.c_str(), 0) != 0 &&
        errno != ENOENT) {
        return std::unexpected(errno);
    }
    return {};
}

}  // namespace zel::confined
