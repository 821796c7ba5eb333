// Serializes everything concurrently started launchers (a double click twice)
// write into the data directory, from the launcher's own installation to the
// last state save: an advisory lock on a file there. The system drops the
// lock with the process (also on exec: the descriptor is close-on-exec), so
// neither a crash nor a relaunch leaves it held.
//
// Where the file system cannot lock (ENOLCK, ENOTSUP: some network homes), the
// lock is a file beside it, created exclusively and holding the owner's
// process id and that process's start time; it is taken over when that
// process is gone, when the id now names another process (reused after a
// reboot or a wrap-around, or another user's), or when it is this one
// relaunched by exec, and removed when the lock is let go. A live owner is
// waited for only so long: a launcher that never lets go must not keep the
// application from starting.
#pragma once

#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"

namespace zel {

// How a launcher waits for the owner file of a live launcher; tests pass
// a clock of their own.
struct OwnerFileWait {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    // Longer than a launcher holds the lock to bring a few components up
    // to date; past it the run goes on as when the lock cannot be taken.
    std::chrono::milliseconds limit = std::chrono::minutes(2);
};

class InstallLock {
  public:
    // flock's contract; tests stand in for a file system that cannot lock.
    using LockCall = int (*)(int fd, int operation);

    using OwnerWait = OwnerFileWait;

    // Takes the lock on `path`, waiting for another holder. Something other
    // than a regular file at `path` is the launcher's own name gone wrong: it
    // is removed (never following a link) and the file made again.
    [[nodiscard]] static Result<InstallLock> acquire(const std::filesystem::path& path,
                                                     LockCall lock = ::flock,
                                                     const OwnerWait& wait = OwnerWait());

    // The exclusively created file of a file system that cannot lock.
    static std::filesystem::path owner_file(const std::filesystem::path& path);
    // What an owner file of process `pid` holds: "<pid> <start time>\n".
    static std::string owner_line(int pid);

    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

    // Whether another process held the lock first, so that this one waited.
    bool waited() const { return waited_; }

  private:
    InstallLock(UniqueFd fd, std::filesystem::path owner, std::string line, bool waited)
        : fd_(std::move(fd)), owner_(std::move(owner)), line_(std::move(line)), waited_(waited) {}
    UniqueFd fd_;
    std::filesystem::path owner_;  // the owner file this process made, if any
    std::string line_;             // and what it holds
    bool waited_ = false;
};

}  // namespace zel
