// A real HTTP/1.1 server on 127.0.0.1 for tests: ephemeral port, a thread per
// connection, keep-alive, optional TLS. It answers from in-memory routes or
// handlers, else from a directory, and can misbehave on purpose (no length,
// chunked, a body cut off mid-way, redirect chains). Every request is logged
// with its request target and headers so tests can check what was asked for
// and how. When a request arrives with an absolute URL (as a client sends it
// to a proxy) the server answers it like a request for that URL's path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zel::testing {

struct HttpRequestRecord {
    std::string method;
    std::string target;   // exactly as sent: "/a?b", or "http://host/a" through a proxy
    std::string path;     // the path of the target, without query
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::uint64_t connection = 0;  // serial number of the connection it came on

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    enum class Framing {
        ContentLength,   // "Content-Length: <body size>"
        Chunked,         // "Transfer-Encoding: chunked", body in chunks of `chunk_size`
        CloseDelimited,  // no length; the connection is closed after the body
    };

    int status = 200;
    std::string reason;  // empty: a standard phrase for the status, or "Status"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::ContentLength;
    std::size_t chunk_size = 16 * 1024;
    // Chunked framing only: a pause before each chunk after the first, for a
    // slow transfer that others can overlap.
    std::chrono::milliseconds chunk_delay{0};
    // Send only this many body bytes (with the full length still declared),
    // then close the connection.
    std::optional<std::size_t> cut_after;
    // Close the connection without answering at all.
    bool hang_up = false;
    // A slow link: the body (not chunked) goes out in pieces of `pace_bytes`
    // with `pace_pause` before each piece after the first.
    std::size_t pace_bytes = 0;
    std::chrono::milliseconds pace_pause{0};
    // A server that holds back: with `release`, the body (not chunked, not
    // paced) goes out up to `hold_after` bytes, then waits until release()
    // holds (polled, not timed), then goes on.
    std::size_t hold_after = 0;
    std::function<bool()> release;

    static HttpResponse text(std::string body, int status = 200);
    static HttpResponse status_only(int status);
    // A redirect with a Location header, relative or absolute.
    static HttpResponse redirect(std::string location, int status = 302);
};

using HttpHandler = std::function<HttpResponse(const HttpRequestRecord&)>;

// A file served as a static web server serves it: with an ETag and a
// Last-Modified date, a "Range: bytes=N-" request answered with 206 and
// Content-Range unless `ignore_range` (416 past the end), and "If-Range"
// compared with the ETag. With `cut_every`, each response stops after that
// many body bytes and closes the connection. Every response logs the range
// of the file it sent (all of it unless the client went away first), so a
// test can tell whether a byte went twice.
struct ServedFile {
    struct Sent {
        std::uint64_t first;
        std::uint64_t end;  // one past the last byte sent
        int status;
    };

    explicit ServedFile(std::string bytes, std::string tag = "\"1\"")
        : body_(std::move(bytes)), etag_(std::move(tag)) {}

    void replace(std::string bytes, std::string tag);
    void set_ignore_range(bool ignore);
    void set_cut_every(std::size_t bytes);
    // A slow link: see HttpResponse::pace_bytes.
    void set_pace(std::size_t bytes, std::chrono::milliseconds pause);
    std::vector<Sent> sent() const;
    std::uint64_t bytes_sent() const;
    HttpResponse respond(const HttpRequestRecord& request);

  private:
    mutable std::mutex mutex_;
    std::string body_;
    std::string etag_;
    bool ignore_range_ = false;
    std::size_t cut_every_ = 0;
    std::size_t pace_bytes_ = 0;
    std::chrono::milliseconds pace_pause_{0};
    std::vector<Sent> sent_;
};

// A port on 127.0.0.1 that nothing listens on: one the system just handed
// out and took back. Another program may take it before the caller uses it.
// Throws std::runtime_error when no socket can be bound.
std::uint16_t closed_port();

// A handler for HttpTestServer::route that serves `file`.
HttpHandler serve_file(std::shared_ptr<ServedFile> file);

struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A fresh self-signed certificate (EC P-256) for 127.0.0.1 and localhost,
// usable as its own root.
TlsIdentity make_self_signed_identity();
// The same, valid from `not_before` to `not_after` seconds from now (an
// expired one: both negative).
TlsIdentity make_self_signed_identity(long not_before, long not_after);

class HttpTestServer {
  public:
    // Starts listening at once; throws std::runtime_error on failure.
    HttpTestServer();
    explicit HttpTestServer(TlsIdentity tls);
    ~HttpTestServer();  // stops: closes every connection and joins every thread
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https), without a trailing slash.
    std::string base_url() const;
    // base_url() + path; `path` starts with "/".
    std::string url(std::string_view path) const;

    // Answers for one exact path (query ignored); replaces an earlier route.
    void route(std::string path, HttpResponse response);
    void route(std::string path, HttpHandler handler);
    // Paths without a route are served from files below `root` (404 if
    // missing), each read whole into memory: meant for test-sized files.
    // Without a directory they get 404.
    void serve_directory(std::filesystem::path root);
    // A chain of `hops` redirects: `first_path` -> first_path + "/1" -> ... ->
    // `final_path`. Returns first_path.
    std::string redirect_chain(const std::string& first_path, int hops,
                               const std::string& final_path, int status = 302);

    std::vector<HttpRequestRecord> requests() const;
    std::vector<std::string> requested_paths() const;
    void clear_requests();
    std::uint64_t connections_accepted() const { return connections_accepted_.load(); }

    // Stops early (the destructor does it otherwise). Idempotent.
    void stop();

  private:
    struct Connection;
    void start();
    void accept_loop();
    void serve_connection(std::shared_ptr<Connection> connection);
    HttpResponse respond(const HttpRequestRecord& request);

    std::optional<TlsIdentity> tls_identity_;
    void* tls_context_ = nullptr;  // SSL_CTX*
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> connections_accepted_{0};

    mutable std::mutex mutex_;
    std::map<std::string, HttpHandler, std::less<>> routes_;
    std::optional<std::filesystem::path> root_;
    std::vector<HttpRequestRecord> log_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace zel::testing
