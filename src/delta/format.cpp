#include "delta/format.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "platform/platform.h"

namespace zel::installer::delta {

int open_retrying(int dir_fd, const char* path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dir_fd, path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

Result<std::string> read_whole(int fd, std::uint64_t size) {
    std::string data(size, '\0');
    auto got = pread_full(fd, data.data(), data.size(), 0);
    if (!got) {
        return fail(got.error());
    }
    if (*got != size) {
        return fail(platform::os_error(EIO));  // shrank while read
    }
    return data;
}

}  // namespace zel::installer::delta
