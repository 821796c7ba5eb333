/*
 * Test utilities for scratch directories, scoped environment variables, whole-file reads and
 * writes, and child processes. TempDir creates a unique directory; on destruction it re-grants
 * owner permissions and then removes the tree. ScopedEnv saves and restores one variable, and
 * ProxyFreeEnv holds one ScopedEnv per proxy variable. run_process builds argv and envp from the
 * current environment plus ProcessOptions, forks, and collects stdout and stderr through poll
 * until the pipes close, the program exits or the timeout passes; run_with_private_applications
 * and run_disabled_test are thin front ends to it. PrivateTmpfs mounts a tmpfs in a new private
 * mount namespace of the calling process.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The process environment, read directly by run_process to copy it for the child.
extern char** environ;

namespace zel::testing {

// An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place and creates the directory
// with mode 0700, throwing if that fails.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// Errors are collected in ec and ignored, so cleanup never throws from the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped, so directories outside the tree never get their permissions changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // The root needs the same treatment, since the iterator does not visit it.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Saves any prior value, including an empty one, so the destructor can restore the exact earlier
// state.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        saved_ = old;
    }
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

// A variable that was unset before is unset again, even if the test set it in the meantime.
ScopedEnv::~ScopedEnv() {
    if (saved_) {
        setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

// Creates one ScopedEnv per name, each unsetting its variable; destroying the vector restores
// them.
ProxyFreeEnv::ProxyFreeEnv() {
    for (const std::string& name : PROXY_VARIABLES) {
        unset_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
}

// A linear congruential generator started from a scrambled seed. Each byte takes bits 23 to 30 of
// the state, which vary far more than the low bits. The same seed always gives the same bytes.
std::string noise(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return out;
}

// Reads the whole file in binary mode. A file that cannot be opened throws rather than yielding an
// empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates any existing file, and throws if opening or writing failed.
void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Uses symlink_status, so for a link this is the link's own mode, not its target's; it throws if
// the path is missing.
fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

// Starts from a copy of the current environment, removes unset_env, then applies set_env, so
// set_env wins over unset_env for the same name. The map also sorts the child's environment by
// name.
ProcessResult run_process(const fs::path& program, const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& name : options.unset_env)
        env.erase(name);
    for (const auto& [k, v] : options.set_env)
        env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env)
        env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv[0] is the program path, and execve also uses it to find the binary, so no PATH search
    // happens.
    std::vector<std::string> arg_strings{program.string()};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        // In the child, stdout and stderr go to the pipes and stdin to /dev/null, so the program
        // cannot block waiting for input. Exit code 126 reports a failed chdir and 127 a failed
        // exec.
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (options.cwd && chdir(options.cwd->c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes the write ends, so end-of-file arrives once the child and its descendants
    // drop theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buffer[65536];
    // Read until both pipes close. Children the program leaves behind may hold
    // the pipes open; the deadline ends the wait then.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // Waits at most 100 ms per round so the child's exit and the deadline are rechecked often.
        // EINTR simply starts another round.
        int rc = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
        if (rc < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // HUP and ERR also trigger a read, whose 0 or -1 result marks that pipe as closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        // The program itself may have exited while a grandchild keeps the pipes.
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Drain what is already there, then stop.
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0)
                    continue;
                // Non-blocking mode makes draining stop at the data already present, instead of
                // waiting on a grandchild that still holds the write end.
                fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
                ssize_t n;
                while ((n = read(fds[i].fd, buffer, sizeof buffer)) > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                }
                close(fds[i].fd);
                fds[i].fd = -1;
            }
            // A program ended by a signal is reported as -1.
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    // On timeout the program is killed so that the blocking waitpid below returns. exit_code is
    // then -1, unless the program exited just before the kill.
    if (result.timed_out) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

fs::path private_applications_script() {
    return fs::path(ZEL_SOURCE_DIR) / "scripts" / "with-private-applications.sh";
}

ProcessResult run_with_private_applications(const fs::path& program, const fs::path& apps_dir,
                                            ProcessOptions options) {
    // The script is invoked as: script apps_dir program args..., so the caller's args follow the
    // program.
    options.args.insert(options.args.begin(), {apps_dir.string(), program.string()});
    return run_process(private_applications_script(), options);
}

// Examples: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and an empty text gives no
// lines.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

ProcessResult run_disabled_test(std::string_view test, ProcessOptions options) {
    options.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + std::string(test)};
    // /proc/self/exe reruns this same binary, and the two gtest flags make it run only the named
    // case even though that case is disabled.
    return run_process("/proc/self/exe", options);
}

// Affects the whole calling process. unshare moves it into a new mount namespace, and marking /
// recursively private stops the tmpfs from propagating back out; then the tmpfs is mounted with
// the given options. Any failure returns null, and a namespace already entered stays entered.
std::unique_ptr<PrivateTmpfs> PrivateTmpfs::mount(const fs::path& at, const char* options) {
    fs::create_directories(at);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) {
        return nullptr;
    }
    return std::unique_ptr<PrivateTmpfs>(new PrivateTmpfs(at));
}

// MNT_DETACH unmounts lazily, so this succeeds even while files below at are still open.
PrivateTmpfs::~PrivateTmpfs() {
    ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace zel::testing
