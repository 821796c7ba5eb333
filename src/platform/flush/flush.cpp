// Flushes through the calls each system offers; see flush.h.
#include "flush/flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zel::flush {

namespace {

std::expected<void, int> checked(int rc) {
    if (rc == 0) {
        return {};
    }
    const int err = errno;
    // Some file systems (FUSE, a few network ones) keep nothing to flush and
    // refuse the call; what they hold is as durable as they can make it.
    if (err == EINVAL || err == ENOTSUP) {
        return {};
    }
    return std::unexpected(err);
}

int fsync_retrying(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

#if defined(__APPLE__) || defined(ZEL_FLUSH_TREE_PER_FILE)
// Flushes, Batched, everything below `dir_fd` without following links. One
// directory listing is read whole and closed before descending, so the walk
// holds one descriptor per level. Files that `shared` names (by their path
// below the top, `prefix` being this directory's) are left out.
std::expected<void, int> flush_below(int dir_fd, const std::string& prefix,
                                     const std::function<bool(std::string_view)>* shared) {
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    {
        const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) {
            return std::unexpected(errno);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
        if (!dir) {
            const int err = errno;
            ::close(listing);
            return std::unexpected(err);
        }
        while (dirent* d = ::readdir(dir.get())) {
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
                continue;
            }
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return std::unexpected(errno);
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            // A link lives in its directory, which is flushed after it.
            if (type == DT_REG && shared != nullptr && (*shared)(prefix + d->d_name)) {
                continue;
            }
            if (type == DT_DIR || type == DT_REG) {
                entries.emplace_back(d->d_name, type == DT_DIR);
            }
        }
    }
    for (const auto& [name, is_dir] : entries) {
        const int fd = ::openat(dir_fd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0));
        if (fd < 0) {
            return std::unexpected(errno);
        }
        std::expected<void, int> done;
        if (is_dir) {
            done = flush_below(fd, prefix + name + "/", shared);
        }
        if (done) {
            done = flush(fd, Flush::Batched);
        }
        ::close(fd);
        if (!done) {
            return done;
        }
    }
    return {};
}
#endif

}  // namespace

std::expected<void, int> flush(int fd, Flush how) {
#if defined(__APPLE__)
    // F_FULLFSYNC empties the drive's cache; F_BARRIERFSYNC only orders the
    // writes before it ahead of those after it, which a later F_FULLFSYNC
    // then makes durable. Either can be refused where the file system does
    // not support it (network volumes, FAT): fsync is what remains.
    if (::fcntl(fd, how == Flush::Ordered ? F_FULLFSYNC : F_BARRIERFSYNC) == 0) {
        return {};
    }
#else
    (void)how;
#endif
    return checked(fsync_retrying(fd));
}

void start_writeback(int fd, std::int64_t offset, std::int64_t length) {
#if defined(__linux__)
    // Left to itself the kernel starts writing back only once a tenth of
    // memory is dirty, which one installation rarely reaches: the flush
    // before the swap would then write everything while the user waits.
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    // Nothing comparable elsewhere: the flush before the swap does it all.
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

std::expected<void, int> flush_tree(int dir_fd, Flush how) {
    return flush_tree(dir_fd, how, {});
}

std::expected<void, int> flush_tree(int dir_fd, Flush how,
                                    const std::function<bool(std::string_view)>& shared) {
#if defined(__APPLE__) || defined(ZEL_FLUSH_TREE_PER_FILE)
    if (auto below = flush_below(dir_fd, {}, shared ? &shared : nullptr); !below) {
        return below;
    }
    return flush(dir_fd, how);
#else
    // One call for the whole file system beats a call per file: the journal
    // is committed once instead of once per file (measured by the fresh
    // installation benchmark). It writes back only what is dirty: a shared
    // file adds its name and link count, not its data.
    (void)how;
    (void)shared;
    return checked(::syncfs(dir_fd));
#endif
}

}  // namespace zel::flush
