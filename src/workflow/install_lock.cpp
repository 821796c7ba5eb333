#include "workflow/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.h"

namespace zel {

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& path) {
    bool waited = false;
    // Close-on-exec: neither a relaunched launcher nor the application may inherit it.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return fail(fmt::format("Cannot open {}: {}", platform::display_path(path),
                                platform::os_error(errno)));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            int err = errno;
            return fail(fmt::format("Cannot lock {}: {}", platform::display_path(path),
                                    platform::os_error(err)));
        }
        waited = true;
        int rc;
        while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            int err = errno;
            return fail(fmt::format("Cannot lock {}: {}", platform::display_path(path),
                                    platform::os_error(err)));
        }
    }
    return InstallLock(std::move(fd), waited);
}

}  // namespace zel
