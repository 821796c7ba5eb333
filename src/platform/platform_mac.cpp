// macOS: the executable's path from the loader, the running processes from
// libproc, and clones. Built only for
// macOS (not compiled on the Linux build).
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/clonefile.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"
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

std::optional<std::string> process_start_time(int pid) {
    // The start as wall-clock time, which no later process shares.
    struct proc_bsdinfo info {};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) !=
        static_cast<int>(sizeof info)) {
        return std::nullopt;
    }
    return std::to_string(info.pbi_start_tvsec) + "." + std::to_string(info.pbi_start_tvusec);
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

int clone_file(int from_fd, int to_dir, const char* to_name) {
    // APFS clones; HFS+, FAT and network volumes refuse (ENOTSUP, EXDEV).
    // CLONE_NOOWNERCOPY: the clone belongs to us, as a file we wrote would.
    if (::fclonefileat(from_fd, to_dir, to_name, CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) != 0) {
        return errno;
    }
    return 0;
}

void for_each_process_executable(const std::function<void(int, const fs::path&)>& each) {
    // The count can grow between the two calls: room for some more.
    const int count = ::proc_listallpids(nullptr, 0);
    if (count <= 0) {
        return;
    }
    std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
    const int listed =
        ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    for (int i = 0; i < listed && i < static_cast<int>(pids.size()); ++i) {
        char path[PROC_PIDPATHINFO_MAXSIZE];
        // Fails for another user's process (EPERM) and for one that has ended.
        if (pids[i] > 0 && ::proc_pidpath(pids[i], path, sizeof path) > 0) {
            each(pids[i], fs::path(path));
        }
    }
}

}  // namespace os

}  // namespace zel::platform
