// Serializes the installing phase of concurrently started launchers (a double
// click twice): an advisory lock on a file in the data directory. The system
// drops the lock with the process, so a crash never leaves it held.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "common/unique_fd.h"

namespace zel {

class InstallLock {
  public:
    // Takes the lock on `path`, waiting for another holder. `waited` tells
    // whether another process held it first.
    static Result<InstallLock> acquire(const std::filesystem::path& path, bool& waited);

  private:
    explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace zel
