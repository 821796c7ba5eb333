// Linux: the executable's path and the running processes from /proc,
// close_range, pipe2 and FICLONE.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/platform.h"
#include "platform/platform_os.h"
#include "platform/system_calls.h"

namespace zel::platform {

std::expected<fs::path, int> current_exe() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(ec.value());
    }
    // Once another launcher has renamed a new build over our file, the link
    // names the old, unlinked file with " (deleted)" appended; the path as
    // started (what macOS reports) is the name without it.
    constexpr std::string_view DELETED = " (deleted)";
    const std::string& text = exe.native();
    struct stat image;
    if (text.ends_with(DELETED) && ::stat("/proc/self/exe", &image) == 0 && image.st_nlink == 0) {
        return fs::path(text.substr(0, text.size() - DELETED.size()));
    }
    return exe;
}

std::optional<std::string> process_start_time(int pid) {
    // Field 22 of the stat line: clock ticks from boot to the start. The
    // command name before it is in parentheses and may hold anything, so the
    // fields are counted from its closing parenthesis. The boot id tells a
    // process of this boot from one of an earlier boot.
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(boot_file, boot);
    return boot.empty() ? field : boot + ":" + field;
}

namespace os {

bool mark_cloexec_from(int first) {
#if defined(SYS_close_range)
    return syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0;
#else
    return false;
#endif
}

int cloexec_pipe(int fds[2]) {
    return pipe2(fds, O_CLOEXEC);
}

int clone_file(int from_fd, int to_dir, const char* to_name) {
    const int to =
        ::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) {
        return errno;
    }
    int err = 0;
    if (::ioctl(to, FICLONE, from_fd) != 0) {
        // EOPNOTSUPP (ext4, tmpfs), EXDEV, EINVAL: no clone here.
        err = errno;
    }
    if (::close(to) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(to_dir, to_name, 0);
    }
    return err;
}

void for_each_process_executable(const std::function<void(int, const fs::path&)>& each) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || end == entry->d_name || *end != '\0') {
            continue;
        }
        const std::string link = fmt::format("/proc/{}/exe", pid);
        std::error_code ec;
        const fs::path exe = fs::read_symlink(link, ec);
        struct stat image;
        // Another user's process answers EACCES; a kernel thread has no executable.
        if (ec || ::stat(link.c_str(), &image) != 0 || image.st_nlink == 0) {
            continue;
        }
        each(static_cast<int>(pid), exe);
    }
    ::closedir(proc);
}

}  // namespace os

}  // namespace zel::platform
