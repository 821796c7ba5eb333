// Serializes everything concurrently started launchers (a double click twice)
// write into the data directory, from the launcher's own installation to the
// last state save: an advisory lock on a file there. The system drops the
// lock with the process (also on exec: the descriptor is close-on-exec), so
// neither a crash nor a relaunch leaves it held.
//
// Where the file system cannot lock (ENOLCK, ENOTSUP: some network homes), the
// lock is a file beside it, created exclusively and holding the owner's
// process id; it is taken over when that process is gone (or is this one,
// relaunched by exec), and removed when the lock is let go.
#pragma once

#include <sys/file.h>

#include <filesystem>

#include "common/result.h"
#include "common/unique_fd.h"

namespace zel {

class InstallLock {
  public:
    // flock's contract; tests stand in for a file system that cannot lock.
    using LockCall = int (*)(int fd, int operation);

    // Takes the lock on `path`, waiting for another holder. Something other
    // than a regular file at `path` is the launcher's own name gone wrong: it
    // is removed (never following a link) and the file made again.
    [[nodiscard]] static Result<InstallLock> acquire(const std::filesystem::path& path,
                                                     LockCall lock = ::flock);

    // The exclusively created file of a file system that cannot lock.
    static std::filesystem::path owner_file(const std::filesystem::path& path);

    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

    // Whether another process held the lock first, so that this one waited.
    bool waited() const { return waited_; }

  private:
    InstallLock(UniqueFd fd, std::filesystem::path owner, bool waited)
        : fd_(std::move(fd)), owner_(std::move(owner)), waited_(waited) {}
    UniqueFd fd_;
    std::filesystem::path owner_;  // the owner file this process made, if any
    bool waited_ = false;
};

}  // namespace zel
