#include "workflow/install_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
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

// An owner file's line: the process id, and its start time where the
// launcher that wrote it recorded one (older launchers wrote the id alone).
struct Owner {
    pid_t pid = 0;
    std::optional<std::string> started;
};

std::optional<Owner> parse_owner(std::string_view text) {
    if (!text.ends_with('\n')) {
        return std::nullopt;
    }
    text.remove_suffix(1);
    const std::size_t space = text.find(' ');
    const std::string_view id = text.substr(0, space);
    long pid = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
    if (ec != std::errc() || end != id.data() + id.size() || pid <= 0) {
        return std::nullopt;
    }
    Owner owner{static_cast<pid_t>(pid), std::nullopt};
    if (space != std::string_view::npos) {
        const std::string_view started = text.substr(space + 1);
        if (started.empty() || started.find_first_of(" \n") != std::string_view::npos) {
            return std::nullopt;
        }
        owner.started = std::string(started);
    }
    return owner;
}

// Whether the owner named may be taken over: its process is gone, the id now
// names another process (its start time differs), or it is this very process
// (a relaunch by exec keeps the id). Another user's process answers EPERM
// and is told apart by its start time too; without one recorded, a live
// process keeps the file.
bool abandoned(const Owner& owner) {
    if (owner.pid == ::getpid()) {
        return true;
    }
    if (::kill(owner.pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    if (!owner.started) {
        return false;
    }
    const auto started = platform::process_start_time(owner.pid);
    return started && *started != *owner.started;
}

// Reads the owner file at `path` without following a link: its text, or
// nothing when what stands there is no regular file (`odd`), or is gone.
std::optional<std::string> read_owner(const fs::path& path, bool& odd) {
    odd = false;
    UniqueFd held(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!held.valid() || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        odd = held.valid() || errno == ELOOP || errno == EISDIR;
        return std::nullopt;
    }
    std::string text(128, '\0');
    const ssize_t n = ::pread(held.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Removes the owner file that holds `stale`, and only that one. Launchers
// that judged it stale at the same moment race here: each first makes a
// marker named after the stale text, exclusively, so only one of them removes
// it; the others find the marker and look again. Only that marker's holder
// ever removes a file with that text, and the text names a process that is
// gone, so what it reads again before removing cannot change under it.
// Comparing contents, not inode numbers: a new file may get the number of the
// one just removed. False when another launcher is taking it over.
bool take_over(const fs::path& owner, const std::string& stale, const std::string& line) {
    fs::path marker = owner;
    marker += fmt::format(".takeover-{:016x}", std::hash<std::string>{}(stale));
    UniqueFd made(
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made.valid()) {
        // A marker left by a launcher that died in the middle of a takeover
        // would block every later one: it goes when its maker is gone.
        bool odd = false;
        if (errno == EEXIST) {
            const auto text = read_owner(marker, odd);
            const auto maker = text ? parse_owner(*text) : std::nullopt;
            if (maker && maker->pid != ::getpid() && abandoned(*maker)) {
                ::unlink(marker.c_str());
            }
        }
        return false;
    }
    const bool written = write_all(made.get(), line).has_value();
    made.close();
    bool odd = false;
    if (written && read_owner(owner, odd) == stale) {
        ::unlink(owner.c_str());
    }
    ::unlink(marker.c_str());
    return true;
}

// Puts `line` at `owner` only if nothing stands there, whole: written to a
// name of this process first, then linked, so no launcher ever reads a file
// half written. Where the file system has no links, an exclusive create.
// 0, or the errno (EEXIST when another owner stands there).
int create_owner(const fs::path& owner, const std::string& line) {
    fs::path mine = owner;
    mine += fmt::format(".{}", ::getpid());
    ::unlink(mine.c_str());
    UniqueFd made(::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made.valid()) {
        return errno;
    }
    Status written = write_all(made.get(), line);
    int err = written ? 0 : EIO;
    if (made.close() != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::link(mine.c_str(), owner.c_str()) != 0) {
        err = errno;
        if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) {
            UniqueFd direct(
                ::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            err = direct.valid() ? 0 : errno;
            if (direct.valid() && (!write_all(direct.get(), line) || direct.close() != 0)) {
                err = EIO;
                ::unlink(owner.c_str());
            }
        }
    }
    ::unlink(mine.c_str());
    return err;
}

// The lock of a file system that cannot lock: the owner file. A file left
// by a launcher that is gone is taken over (take_over); a live launcher is
// waited for up to the wait's limit.
Status acquire_owner_file(const fs::path& owner, const std::string& line,
                          const InstallLock::OwnerWait& wait, bool& waited) {
    const auto failed = [&](std::string_view why) {
        return fail(fmt::format("Cannot create {}: {}", display_path(owner), why));
    };
    const auto deadline = wait.now() + wait.limit;
    // A text that names no process is a file being written by an older
    // launcher, or garbage: taken over once it has stood for the grace.
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> unnamed;
    for (;;) {
        const int err = create_owner(owner, line);
        if (err == 0) {
            return {};
        }
        if (err != EEXIST) {
            return failed(os_error(err));
        }
        bool odd = false;
        const auto text = read_owner(owner, odd);
        if (!text) {
            if (odd) {
                std::error_code ignored;
                fs::remove_all(owner, ignored);  // not a file of ours: a link goes as a link
            }
            continue;
        }
        const auto named = parse_owner(*text);
        const auto now = wait.now();
        if (named) {
            unnamed.reset();
            if (abandoned(*named) && take_over(owner, *text, line)) {
                continue;
            }
        } else if (!unnamed || unnamed->first != *text) {
            unnamed.emplace(*text, now);
        } else if (now - unnamed->second >= UNWRITTEN_OWNER_GRACE &&
                   take_over(owner, *text, line)) {
            continue;
        }
        if (now >= deadline) {
            return failed(
                fmt::format("held by process {} for more than {} s", named ? named->pid : 0,
                            std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count()));
        }
        waited = true;
        wait.sleep(OWNER_POLL);
    }
}

}  // namespace

fs::path InstallLock::owner_file(const fs::path& path) {
    fs::path owner = path;
    owner += ".pid";
    return owner;
}

std::string InstallLock::owner_line(int pid) {
    const auto started = platform::process_start_time(pid);
    return started ? fmt::format("{} {}\n", pid, *started) : fmt::format("{}\n", pid);
}

Result<InstallLock> InstallLock::acquire(const fs::path& path, LockCall lock,
                                         const OwnerWait& wait) {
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
            std::string line = owner_line(::getpid());
            if (auto owned = acquire_owner_file(owner, line, wait, waited); !owned) {
                return fail(owned.error());
            }
            return InstallLock(UniqueFd(), owner, std::move(line), waited);
        }
        return fail(fmt::format("Cannot lock {}: {}", display_path(path), os_error(err)));
    }
    return InstallLock(std::move(*fd), {}, {}, waited);
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      owner_(std::exchange(other.owner_, {})),
      line_(std::move(other.line_)),
      waited_(other.waited_) {}

InstallLock::~InstallLock() {
    // Only while it is still this process's: had it been taken over (this
    // process judged gone), the file is another launcher's now.
    bool odd = false;
    if (!owner_.empty() && read_owner(owner_, odd) == line_) {
        ::unlink(owner_.c_str());
    }
}

}  // namespace zel
