// macOS: the executable's path from the loader. Built only for macOS (not
// compiled on the Linux build).
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform_os.h"
#include "platform/system_calls.h"

namespace zel::platform {

std::expected<fs::path, int> current_exe() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return std::unexpected(ENOENT);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return fs::path(buffer);
}

namespace os {

bool mark_cloexec_from(int /*first*/) {
    return false;
}

int cloexec_pipe(int fds[2]) {
    if (pipe(fds) != 0) {
        return -1;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
}

}  // namespace os

}  // namespace zel::platform
