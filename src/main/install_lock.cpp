/*
 * Takes an exclusive advisory flock on a lock file: a non-blocking try first, so `waited` reports
 * contention, then a blocking wait. Each failure closes the descriptor and returns the path with
 * the system's error text.
 */
#include "main/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.h"

namespace zel {

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& path, bool& waited) {
    waited = false;
    // Close-on-exec: neither a relaunched launcher nor the application may inherit it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(fmt::format("Cannot open {}: {}", platform::display_path(path),
                                platform::os_error(errno)));
    }
    // EWOULDBLOCK only means another process holds the lock; any other error ends the attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            int err = errno;
            ::close(fd);
            return fail(fmt::format("Cannot lock {}: {}", platform::display_path(path),
                                    platform::os_error(err)));
        }
        waited = true;
        int rc;
        // A blocking wait interrupted by a signal (EINTR) is retried; any other error leaves rc
        // nonzero.
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            int err = errno;
            ::close(fd);
            return fail(fmt::format("Cannot lock {}: {}", platform::display_path(path),
                                    platform::os_error(err)));
        }
    }
    return InstallLock(fd);
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace zel
