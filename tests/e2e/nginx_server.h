// Debian's nginx started by a test on 127.0.0.1: a real static server with its
// own headers, keep-alive and access log. Everything it writes (config, pid,
// logs, temporary folders) stays in a folder the test owns; it is stopped
// when the object goes, also when the test failed, and when the test process
// dies it gets SIGTERM from the kernel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zel::e2e {

namespace fs = std::filesystem;

class NginxServer {
  public:
    // The installed nginx, or nothing when it is not installed.
    static std::optional<fs::path> find_binary();

    // Starts `binary` with the `server { ... }` body `server_body` (without
    // "listen", which is added) and state in `dir`. Throws std::runtime_error
    // with nginx's error log when it does not come up.
    NginxServer(const fs::path& binary, const fs::path& dir, const std::string& server_body);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;  // "http://127.0.0.1:<port>"

    // One line per request, in the format below:
    //   $connection $connection_requests "$request" $status $body_bytes_sent
    //   "$http_user_agent" "$sent_http_cache_control"
    struct LogEntry {
        std::uint64_t connection = 0;
        std::uint64_t connection_request = 0;
        std::string request;  // "GET /path HTTP/1.1"
        int status = 0;
        std::uint64_t bytes = 0;
        std::string user_agent;     // "-" when none was sent
        std::string cache_control;  // "-" when none was sent
    };
    std::vector<LogEntry> access_log() const;
    std::string error_log() const;

    void stop();  // idempotent

  private:
    bool start_once(const fs::path& binary, const std::string& server_body);

    fs::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zel::e2e
