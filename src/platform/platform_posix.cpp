// POSIX implementation of the platform services. What differs between macOS
// and Linux (the executable's path, close-on-exec in one call) is in
// platform_mac.cpp and platform_linux.cpp, behind platform_os.h.
#include "platform/env.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/system_calls.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"

#include "platform/platform_os.h"

extern char** environ;

namespace zel::platform {

std::optional<fs::path> user_database_home() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return fs::path(entry.pw_dir);
    }
}

namespace {

// Marks every descriptor above the standard streams close-on-exec, so a
// program we start never inherits the launcher's sockets, log or lock files
// (libraries open some of them without the flag). Only async-signal-safe
// calls: usable between fork and exec.
void close_descriptors_on_exec() {
    if (os::mark_cloexec_from(3)) {
        return;
    }
    rlimit limit{};
    int highest = 4096;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }
    for (int fd = 3; fd < highest; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

}  // namespace

std::expected<void, int> replace_process(const fs::path& program) {
    const std::string& path = program.native();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // The calling thread's signal mask survives execve; the new program must
    // start with none blocked, as it would from a shell. Restored on failure.
    sigset_t none;
    sigset_t saved;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &saved);
    // Only flags change, so a failed exec leaves the descriptors usable.
    close_descriptors_on_exec();
    execve(path.c_str(), argv, environ);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return std::unexpected(err);
}

namespace {

// The environment for the child as "NAME=value" strings: the current one with
// the overrides applied. Built before fork so the child only calls
// async-signal-safe functions.
std::vector<std::string> child_environment(const EnvironmentOverrides& overrides) {
    std::map<std::string, std::string, std::less<>> replaced;
    for (const auto& [name, value] : overrides) {
        replaced[name] = value;
    }
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        if (!replaced.contains(name)) {
            env.emplace_back(text);
        }
    }
    for (const auto& [name, value] : replaced) {
        env.push_back(name + "=" + value);
    }
    return env;
}

}  // namespace

namespace {

// What the middle process needs, prepared before it starts: it runs in the
// launcher's memory (Linux) or in a copy of it, and calls no allocator.
struct SpawnRequest {
    const char* path;
    char* const* argv;
    char* const* envp;
    int report;  // write end of the pipe that carries a failure's errno value
};

// The middle process: starts the application and exits at once, so the
// application is re-parented and the launcher never has to reap it. The
// application gets no signal blocked, whatever the calling thread had, and
// none of the launcher's descriptors but the standard streams (marked here,
// in the middle's own descriptor table, before it is copied once more).
int spawn_from_middle(void* argument) {
    const auto& request = *static_cast<const SpawnRequest*>(argument);
    close_descriptors_on_exec();
    posix_spawnattr_t attributes;
    int err = posix_spawnattr_init(&attributes);
    if (err == 0) {
        sigset_t none;
        sigemptyset(&none);
        err = posix_spawnattr_setsigmask(&attributes, &none);
        if (err == 0) {
            err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        }
        if (err == 0) {
            pid_t child = 0;
            err =
                posix_spawn(&child, request.path, nullptr, &attributes, request.argv, request.envp);
        }
        posix_spawnattr_destroy(&attributes);
    }
    if (err != 0) {
        ssize_t ignored = write(request.report, &err, sizeof err);
        (void)ignored;
    }
    _exit(0);
}

}  // namespace

void detach_from_session() {
    (void)setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        (void)dup2(null, fd);
    }
    if (null > 2) {
        close(null);
    }
}

namespace {

// AddressSanitizer cannot follow a process that runs on a stack of ours in
// the launcher's memory and reports its accesses as errors, so sanitizer
// builds start the middle process by fork.
#if defined(__SANITIZE_ADDRESS__)
#define ZEL_MIDDLE_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_MIDDLE_BY_FORK 1
#endif
#endif

// Starts the middle process: on Linux sharing the launcher's memory and
// suspending the calling thread until it has exited (no copy of the page
// tables of a process with dozens of libraries mapped), elsewhere by fork.
// Returns its process id, or -1 with errno set.
pid_t start_middle(SpawnRequest& request) {
#if defined(__linux__) && !defined(ZEL_MIDDLE_BY_FORK)
    constexpr std::size_t STACK_SIZE = 256 << 10;
    void* stack = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return -1;
    }
    // No signal handler may run in the middle process, which shares this
    // memory; the calling thread's mask is back once it has exited.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t middle = clone(&spawn_from_middle, static_cast<char*>(stack) + STACK_SIZE,
                         CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    munmap(stack, STACK_SIZE);
    errno = err;
    return middle;
#else
    pid_t middle = fork();
    if (middle == 0) {
        spawn_from_middle(&request);
    }
    return middle;
#endif
}

}  // namespace

std::expected<void, int> spawn_detached(const fs::path& program,
                                        const EnvironmentOverrides& overrides) {
    std::vector<std::string> env_strings = child_environment(overrides);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::string path = program.native();
    char* argv[] = {path.data(), nullptr};

    // A failed start travels back through a close-on-exec pipe as an errno
    // value; EOF means the program started.
    int report[2];
    if (os::cloexec_pipe(report) != 0) {
        return std::unexpected(errno);
    }
    SpawnRequest request{path.c_str(), argv, envp.data(), report[1]};
    pid_t middle = start_middle(request);
    int start_error = middle < 0 ? errno : 0;
    close(report[1]);
    if (middle < 0) {
        close(report[0]);
        return std::unexpected(start_error);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    do {
        got = read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        return std::unexpected(err);
    }
    return {};
}

bool lies_within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) {
            continue;  // the empty last element of a folder written with a trailing slash
        }
        if (p == path.end() || *p != part) {
            return false;
        }
        ++p;
    }
    return true;
}

std::vector<RunningProgram> programs_running_from(const std::vector<fs::path>& folders) {
    std::vector<fs::path> resolved;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::path real = fs::canonical(folder, ec);
        if (!ec) {
            resolved.push_back(std::move(real));
        }
    }
    std::vector<RunningProgram> found;
    if (resolved.empty()) {
        return found;
    }
    os::for_each_process_executable([&](int pid, const fs::path& executable) {
        for (const fs::path& folder : resolved) {
            if (lies_within(executable, folder)) {
                found.push_back({pid, executable});
                return;
            }
        }
    });
    return found;
}

namespace {

class SystemEnv final : public Env {
  public:
    std::expected<fs::path, int> running_executable() const override { return current_exe(); }

    std::expected<void, int> replace_process(const fs::path& program) const override {
        return platform::replace_process(program);
    }

    std::expected<void, int> spawn_detached(const fs::path& program,
                                            const EnvironmentOverrides& overrides) const override {
        return platform::spawn_detached(program, overrides);
    }

    std::optional<fs::path> home_dir() const override {
        const char* home = std::getenv("HOME");
        if (home != nullptr && home[0] != '\0') {
            return fs::path(home);
        }
        return user_database_home();
    }

    fs::path applications_dir() const override { return "/Applications"; }

    std::vector<RunningProgram> programs_running_from(
        const std::vector<fs::path>& folders) const override {
        return platform::programs_running_from(folders);
    }
};

}  // namespace

const Env& Env::system() {
    static const SystemEnv env;
    return env;
}

}  // namespace zel::platform

namespace zel::platform {

std::expected<int, int> open_unnamed_file(const fs::path& directory, std::string_view prefix) {
#if defined(O_TMPFILE)
    for (;;) {
        const int fd = ::open(directory.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EINTR) {
            break;  // this file system has none: a named file below
        }
    }
#endif
    std::string name = (directory / (std::string(prefix) + "XXXXXX")).native();
    const int fd = make_temp_file(name);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    ::unlink(name.c_str());
    return fd;
}

std::expected<Sharing, int> share_file(int from_fd, int from_dir, const char* from_name, int to_dir,
                                       const char* to_name, SharingWays ways) {
    struct stat source {};
    if (::fstat(from_fd, &source) != 0) {
        return std::unexpected(errno);
    }
    if (!S_ISREG(source.st_mode)) {
        return std::unexpected(EINVAL);
    }
    int err = ENOTSUP;
    if (ways.clone && (err = os::clone_file(from_fd, to_dir, to_name)) == 0) {
        // The clone is an inode of ours alone: giving it the source's mode
        // and times reaches nothing else.
        const int fd = ::openat(to_dir, to_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const timespec times[2] = {{0, UTIME_OMIT}, modification_time(source)};
        if (fd < 0 || ::fchmod(fd, source.st_mode & 07777) != 0 || ::futimens(fd, times) != 0) {
            err = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            ::unlinkat(to_dir, to_name, 0);
            return std::unexpected(err);
        }
        ::close(fd);
        return Sharing::Clone;
    }
    if (!ways.link) {
        return std::unexpected(err);
    }
    if (::linkat(from_dir, from_name, to_dir, to_name, 0) != 0) {
        return std::unexpected(errno);
    }
    struct stat linked {};
    if (::fstatat(to_dir, to_name, &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
        linked.st_ino != source.st_ino || linked.st_dev != source.st_dev) {
        ::unlinkat(to_dir, to_name, 0);
        return std::unexpected(ESTALE);
    }
    return Sharing::Link;
}

}  // namespace zel::platform
