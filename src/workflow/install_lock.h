// Serializes everything concurrently started launchers (a double click twice)
// write into the data directory, from the launcher's own installation to the
// last state save: an advisory lock on a file there. The system drops the
// lock with the process (also on exec: the descriptor is close-on-exec), so
// neither a crash nor a relaunch leaves it held.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "common/unique_fd.h"

namespace zel {

class InstallLock {
  public:
    // Takes the lock on `path`, waiting for another holder. `waited` tells
    // whether another process held it first.
    [[nodiscard]] static Result<InstallLock> acquire(const std::filesystem::path& path,
                                                     bool& waited);

  private:
    explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace zel
