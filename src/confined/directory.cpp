// Directory listings and no-follow tree removal below an open directory.
#include "confined/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace zel::confined {

std::expected<std::vector<std::string>, int> list_directory(int dir_fd) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and the caller's `dir_fd` stays open.
    const int listing = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) {
        return std::unexpected(errno);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
    if (!entries) {
        // Until fdopendir succeeds the duplicate is owned by no one and is closed by hand; errno
        // is saved first because close may change it.
        const int err = errno;
        ::close(listing);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(entries.get())) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            names.emplace_back(d->d_name);
        }
    }
    return names;
}

// One descriptor per level is held on the way down.
std::expected<void, int> remove_tree_at(int parent_fd, const std::string& name) {
    struct stat st {};
    // A missing entry counts as already removed.
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::expected<void, int>() : std::unexpected(errno);
    }
    // Links and other non-directories are unlinked themselves, never their targets.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(errno);
        }
        return {};
    }
    // Owner rwx is added and other bits are kept, so 0555 becomes 0755; without this, a read-only
    // directory's children could not be listed or unlinked.
    if ((st.st_mode & S_IRWXU) != S_IRWXU &&
        ::fchmodat(parent_fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
        return std::unexpected(errno);
    }
    // With O_NOFOLLOW, a directory swapped for a link after the fstatat makes the open fail.
    UniqueFd dir(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        return std::unexpected(errno);
    }
    // The whole listing is read first, so the removals below never run while the directory is
    // still being read.
    auto names = list_directory(dir.get());
    if (!names) {
        return std::unexpected(names.error());
    }
    for (const std::string& child : *names) {
        if (auto removed = remove_tree_at(dir.get(), child); !removed) {
            return removed;
        }
    }
    // The descriptor is released before the directory it refers to is removed.
    dir.close();
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(errno);
    }
    return {};
}

}  // namespace zel::confined
