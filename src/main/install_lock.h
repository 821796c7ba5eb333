// Serializes the installing phase of concurrently started launchers (a double
// click twice): an advisory lock on a file in the data directory. The system
// drops the lock with the process, so a crash never leaves it held.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace zel {

class InstallLock {
  public:
    // Takes the lock on `path`, waiting for another holder. `waited` tells
    // whether another process held it first.
    static Result<InstallLock> acquire(const std::filesystem::path& path, bool& waited);

    InstallLock(InstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

  private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace zel
