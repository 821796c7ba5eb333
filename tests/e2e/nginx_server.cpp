/*
 * Runs an installed nginx as a child of the test, with a generated config, pid file, logs and
 * temporary folders all under `dir_`. The constructor calls `start_once`, which writes
 * "nginx.conf", forks and execs nginx, then polls until the pid file names the child. `pid_` is
 * the shared state: -1 means nothing is running, which lets `stop` and the destructor run any
 * number of times. `access_log` parses the lines written by the log format defined in the config.
 */
#include "e2e/nginx_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace zel::e2e {

namespace {

using namespace std::chrono_literals;

std::string quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

// A missing file, or an error while checking for one, yields an empty string, so logs nginx has
// not written yet read as empty.
std::string read_or_empty(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? testing::read_file(path) : std::string();
}

}  // namespace

// Checks the two fixed locations in this order and returns the first executable one.
std::optional<fs::path> NginxServer::find_binary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(candidate, X_OK) == 0)
            return fs::path(candidate);
    }
    return std::nullopt;
}

NginxServer::NginxServer(const fs::path& binary, const fs::path& dir,
                         const std::string& server_body)
    : dir_(dir) {
    fs::create_directories(dir_ / "temp");
    // Only a port clash ("Address already in use" in the error log) leads to another of the five
    // tries; any other failure ends the loop and throws with the error log and nginx's own output.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start_once(binary, server_body))
            return;
        if (error_log().find("Address already in use") == std::string::npos)
            break;
    }
    throw std::runtime_error("nginx did not start:\n" + error_log() +
                             read_or_empty(dir_ / "output.log"));
}

NginxServer::~NginxServer() {
    stop();
}

std::string NginxServer::origin() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

bool NginxServer::start_once(const fs::path& binary, const std::string& server_body) {
    // Free a moment ago; should another program take it first, the caller
    // tries again.
    port_ = testing::closed_port();
    // Removes the previous attempt's pid file and error log, so the readiness poll and the retry
    // check see only this attempt.
    fs::remove(dir_ / "nginx.pid");
    fs::remove(dir_ / "error.log");
    const fs::path temp = dir_ / "temp";
    std::string config = "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    // As root the workers would switch to "nobody", which cannot read the
    // test's private temporary folder.
    if (geteuid() == 0)
        config += "user root;\n";
    config += fmt::format("pid {};\nerror_log {} info;\n", quoted(dir_ / "nginx.pid"),
                          quoted(dir_ / "error.log"));
    config += "events { worker_connections 64; }\nhttp {\n";
    std::error_code ec;
    config += fs::exists("/etc/nginx/mime.types", ec)
                  ? "    include /etc/nginx/mime.types;\n"
                  : "    types { application/json json; application/zip zip; }\n";
    config += "    default_type application/octet-stream;\n";
    // The fields and quoting here must match the regex in `access_log`, which throws on any line
    // it cannot match.
    config +=
        "    log_format e2e '$connection $connection_requests \"$request\" $status "
        "$body_bytes_sent \"$http_user_agent\" \"$sent_http_cache_control\"';\n";
    config += fmt::format("    access_log {} e2e;\n", quoted(dir_ / "access.log"));
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        config += fmt::format("    {}_temp_path {};\n", kind, quoted(temp / kind));
    }
    // In fmt, doubled braces print as literal braces around the server block.
    config += fmt::format("    server {{\n        listen 127.0.0.1:{};\n{}\n    }}\n}}\n", port_,
                          server_body);
    testing::write_file(dir_ / "nginx.conf", config);

    // Builds every string before the fork, so the child only hands ready pointers to `execl`.
    const std::string program = binary.string();
    const std::string prefix = dir_.string() + "/";
    const std::string error_log_path = (dir_ / "error.log").string();
    const std::string config_path = (dir_ / "nginx.conf").string();
    const std::string output_path = (dir_ / "output.log").string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Never outlive the test process, whatever becomes of it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before `prctl` took effect, no death signal would ever arrive, so the
        // child quits instead.
        if (getppid() != parent)
            _exit(1);
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        close_range(3, ~0U, 0);  // the loopback test server's sockets stay with the test
        execl(program.c_str(), program.c_str(), "-p", prefix.c_str(), "-e", error_log_path.c_str(),
              "-c", config_path.c_str(), nullptr);
        // Reached only when `execl` fails; the parent then sees the child exit and reports a
        // failed start.
        _exit(127);
    }

    // The pid file is written once the listening socket is open.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child has already exited, for example because the port was taken; `pid_` is reset so
        // `stop` does nothing.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::string written = read_or_empty(dir_ / "nginx.pid");
        // The trailing newline shows the file is completely written; the pid must equal the forked
        // master, which runs in the foreground because of "daemon off".
        if (!written.empty() && written.back() == '\n' && std::stol(written) == pid_)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // On timeout the child is stopped before failure is reported, so no stray nginx is left
    // holding the port.
    stop();
    return false;
}

std::vector<NginxServer::LogEntry> NginxServer::access_log() const {
    static const std::regex line_format(
        R"re(^(\d+) (\d+) "([^"]*)" (\d+) (\d+) "([^"]*)" "([^"]*)"$)re");
    std::vector<LogEntry> entries;
    for (const std::string& line : testing::lines_of(read_or_empty(dir_ / "access.log"))) {
        std::smatch m;
        if (!std::regex_match(line, m, line_format))
            throw std::runtime_error("unexpected access log line: " + line);
        entries.push_back(LogEntry{std::stoull(m[1]), std::stoull(m[2]), m[3], std::stoi(m[4]),
                                   std::stoull(m[5]), m[6], m[7]});
    }
    return entries;
}

std::string NginxServer::error_log() const {
    return read_or_empty(dir_ / "error.log");
}

void NginxServer::stop() {
    if (pid_ <= 0)
        return;
    // SIGTERM: the master stops its workers and removes its pid file.
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    // Polls every 10 ms; after 10 s it sends SIGKILL and waits blocking, so the child is always
    // reaped.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

}  // namespace zel::e2e
