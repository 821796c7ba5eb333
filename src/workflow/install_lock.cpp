#include "workflow/install_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace zel {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often a launcher waiting for an owner file looks again.
constexpr auto OWNER_POLL = 100ms;
// An owner file without a process id is being written, unless it is older.
constexpr auto UNWRITTEN_OWNER_GRACE = 10s;

bool cannot_lock(int err) {
    return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP;
}

// Removes what stands at `path` when it is not a regular file, never
// following a link (a link goes as a link, a directory with what it holds).
// Launchers doing the same at once take turns on the parent directory, so a
// lock file that another one has just made is never removed.
void replace_odd_entry(const fs::path& path, InstallLock::LockCall lock) {
    UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) {
        while (lock(parent.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
        UniqueFd made(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    }
}  // the parent's lock goes with its descriptor

// The lock file open as a regular file, made again in place of anything else.
Result<UniqueFd> open_lock_file(const fs::path& path, InstallLock::LockCall lock) {
    for (int attempt = 0;; ++attempt) {
        // O_NONBLOCK: a FIFO at the name must not stall the open.
        UniqueFd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        const int err = errno;
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            return fd;
        }
        const bool odd =
            fd.valid() || err == ELOOP || err == EISDIR || err == ENXIO || err == EOPNOTSUPP;
        if (!odd || attempt == 3) {
            return fail(fmt::format("Cannot open {}: {}", display_path(path),
                                    os_error(fd.valid() ? EEXIST : err)));
        }
        fd.close();
        replace_odd_entry(path, lock);
    }
}

// The process id an owner file names, if it holds one.
std::optional<pid_t> owner_of(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    long pid = 0;
    const auto [end, ec] = std::from_chars(text, text + n, pid);
    if (ec != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// Whether the owner file open on `fd` may be taken over: its process is gone,
// or is this one (a relaunch by exec keeps the process id), or it never got
// one written and is old.
bool abandoned(int fd) {
    if (auto pid = owner_of(fd)) {
        return *pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime));
    return std::chrono::system_clock::now() - written > UNWRITTEN_OWNER_GRACE;
}

// The lock of a file system that cannot lock: the owner file, made
// exclusively. A file left by a process that is gone is removed, but only
// while it is still the same file, so a launcher taking it over at the same
// moment keeps what it made.
Status acquire_owner_file(const fs::path& owner, bool& waited) {
    const auto failed = [&](std::string_view why) {
        return fail(fmt::format("Cannot create {}: {}", display_path(owner), why));
    };
    for (;;) {
        UniqueFd made(
            ::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (made.valid()) {
            Status written = write_all(made.get(), fmt::format("{}\n", ::getpid()));
            if (written && made.close() != 0) {
                written = fail(os_error(errno));
            }
            if (!written) {
                ::unlink(owner.c_str());
                return failed(written.error());
            }
            return {};
        }
        if (errno != EEXIST) {
            return failed(os_error(errno));
        }
        UniqueFd held(::open(owner.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!held.valid() || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (held.valid() || errno == ELOOP || errno == EISDIR) {
                std::error_code ignored;
                fs::remove_all(owner, ignored);  // not a file of ours: a link goes as a link
            }
            continue;
        }
        if (abandoned(held.get())) {
            struct stat now {};
            if (::lstat(owner.c_str(), &now) == 0 && now.st_ino == st.st_ino &&
                now.st_dev == st.st_dev) {
                ::unlink(owner.c_str());
            }
            continue;
        }
        waited = true;
        std::this_thread::sleep_for(OWNER_POLL);
    }
}

}  // namespace

fs::path InstallLock::owner_file(const fs::path& path) {
    fs::path owner = path;
    owner += ".pid";
    return owner;
}

Result<InstallLock> InstallLock::acquire(const fs::path& path, LockCall lock) {
    bool waited = false;
    // Close-on-exec: neither a relaunched launcher nor the application may inherit it.
    auto fd = open_lock_file(path, lock);
    if (!fd) {
        return fail(fd.error());
    }
    int rc = lock(fd->get(), LOCK_EX | LOCK_NB);
    if (rc != 0 && errno == EWOULDBLOCK) {
        waited = true;
        while ((rc = lock(fd->get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (rc != 0) {
        const int err = errno;
        if (cannot_lock(err)) {
            const fs::path owner = owner_file(path);
            if (auto owned = acquire_owner_file(owner, waited); !owned) {
                return fail(owned.error());
            }
            return InstallLock(UniqueFd(), owner, waited);
        }
        return fail(fmt::format("Cannot lock {}: {}", display_path(path), os_error(err)));
    }
    return InstallLock(std::move(*fd), {}, waited);
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : fd_(std::move(other.fd_)), owner_(std::exchange(other.owner_, {})), waited_(other.waited_) {}

InstallLock::~InstallLock() {
    if (!owner_.empty()) {
        ::unlink(owner_.c_str());
    }
}

}  // namespace zel
