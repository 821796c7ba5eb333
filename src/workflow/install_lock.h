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
    // Takes the lock on `path`, waiting for another holder.
    [[nodiscard]] static Result<InstallLock> acquire(const std::filesystem::path& path);

    // Whether another process held the lock first, so that this one waited.
    bool waited() const { return waited_; }

  private:
    InstallLock(UniqueFd fd, bool waited) : fd_(std::move(fd)), waited_(waited) {}
    UniqueFd fd_;
    bool waited_ = false;
};

}  // namespace zel
