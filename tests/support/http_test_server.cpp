/*
 * A loopback HTTP/1.1 server for tests, plain or TLS with a self-signed identity made at run time.
 * One thread accepts connections and starts a worker per connection. The worker reads request
 * heads over keep-alive, logs each request, and answers from an exact-path handler, then a served
 * directory, or else 404. Responses can be chunked, paced, held back, cut short or hung up, to
 * imitate flaky networks. `stop` wakes the acceptor through a pipe and shuts every socket so
 * blocked workers return before they are joined. ServedFile answers open-ended byte ranges against
 * an ETag and records each span it sent.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zel::testing {

namespace {

// ASCII-only lowercasing; it is enough for comparing header names without regard to case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips spaces and tabs at both ends, and a stray trailing carriage return.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The reason phrase used when a response gives none; any code not listed gets "Status".
std::string_view default_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Reports the oldest queued OpenSSL error together with the step that failed.
[[noreturn]] void throw_openssl(const char* what) {
    char buffer[256];
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    throw std::runtime_error(std::string(what) + ": " + buffer);
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both this certificate, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
        throw_openssl("X509_add_ext");
    // X509_add_ext stores its own copy, so the extension built here is freed afterwards.
    X509_EXTENSION_free(ext);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Header names match without regard to case; the first match wins, and nullopt means the header is
// absent.
std::optional<std::string> HttpRequestRecord::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted)
            return value;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::text(std::string body, int status) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::status_only(int status) {
    HttpResponse r;
    r.status = status;
    // The body names the status, so a test that reads the body can tell which status it got.
    r.body = "status " + std::to_string(status) + "\n";
    return r;
}

HttpResponse HttpResponse::redirect(std::string location, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "redirect\n";
    return r;
}

TlsIdentity make_self_signed_identity() {
    // Valid from one hour back to seven days ahead, so a client clock a little behind still
    // accepts it.
    return make_self_signed_identity(-3600, 7 * 24 * 3600);
}

// Both offsets are seconds from now; a negative `not_after` makes a certificate that has already
// expired.
TlsIdentity make_self_signed_identity(long not_before, long not_after) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr)
        throw_openssl("EVP_EC_gen");
    X509* cert = X509_new();
    // Version 2 is the zero-based encoding for an X.509 v3 certificate, which the extensions below
    // need.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random serial a positive ASN.1 integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zel test server"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert, NID_subject_key_identifier, "hash");
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (X509_sign(cert, key, EVP_sha256()) == 0)
        throw_openssl("X509_sign");

    TlsIdentity out;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    out.certificate_pem = bio_text(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.private_key_pem = bio_text(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// One accepted connection: its socket and, for TLS, its session. I/O goes
// through here so the HTTP code does not care which it is.
struct HttpTestServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    // The 1-based accept order, copied into each request so tests can tell whether a connection
    // was reused.
    std::uint64_t serial = 0;
    // May hold bytes of the next pipelined request after the current one is consumed.
    std::string buffer;  // bytes read but not yet consumed

    ~Connection() {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }

    // Reads more bytes into `buffer`; false at end of stream or on error.
    bool fill() {
        // Appends at most one read's worth per call; only a plain socket interrupted by a signal
        // is retried.
        char chunk[16 * 1024];
        for (;;) {
            long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                    : ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && ssl == nullptr && errno == EINTR)
                continue;
            return false;
        }
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            long n;
            if (ssl != nullptr) {
                // SSL_write takes an int length, so each call sends at most 1 MiB.
                n = SSL_write(ssl, data.data(),
                              static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
            } else {
                n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the connection so that the peer sees the end of the stream.
    void close_write() {
        // For TLS, close_notify goes out before the FIN so the client sees an orderly TLS end.
        if (ssl != nullptr)
            SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
    }
};

HttpTestServer::HttpTestServer() {
    start();
}

HttpTestServer::HttpTestServer(TlsIdentity tls) : tls_identity_(std::move(tls)) {
    // The certificate and key are parsed back from PEM and freed after being installed, because
    // the context keeps its own references.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        throw_openssl("SSL_CTX_new");
    tls_context_ = ctx;
    BIO* bio = BIO_new_mem_buf(tls_identity_->certificate_pem.data(),
                               static_cast<int>(tls_identity_->certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(tls_identity_->private_key_pem.data(),
                          static_cast<int>(tls_identity_->private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        tls_context_ = nullptr;
        throw_openssl("loading the TLS identity");
    }
    start();
}

void HttpTestServer::start() {
    // A client that hangs up mid-body must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // `stop` writes one byte here to wake the acceptor, whose poll has no timeout.
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    stop();
    if (tls_context_ != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

void HttpTestServer::stop() {
    // exchange lets both an explicit stop and the destructor call this; only the first does the
    // work.
    if (stopping_.exchange(true))
        return;
    const char byte = 'x';
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
    if (acceptor_.joinable())
        acceptor_.join();
    // Workers are moved out under the lock and joined without it, because a worker takes `mutex_`
    // to log each request.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Wakes every worker blocked in a read or write on its socket.
        for (const auto& connection : connections_)
            ::shutdown(connection->fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
    {
        std::lock_guard lock(mutex_);
        // Connections are released only after every worker has returned, so no worker ever uses a
        // closed socket.
        connections_.clear();
    }
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string HttpTestServer::base_url() const {
    return std::string(tls_identity_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpTestServer::url(std::string_view path) const {
    return base_url() + std::string(path);
}

void HttpTestServer::route(std::string path, HttpResponse response) {
    // Each request gets its own copy of the same stored response.
    route(std::move(path),
          [response = std::move(response)](const HttpRequestRecord&) { return response; });
}

void HttpTestServer::route(std::string path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    // Matches the path exactly, without its query, and replaces any handler already set for that
    // path.
    routes_[std::move(path)] = std::move(handler);
}

void HttpTestServer::serve_directory(std::filesystem::path root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
}

// Example: "/a", 3 hops, "/f" routes /a to /a/1, /a/1 to /a/2 and /a/2 to /f; with 0 hops nothing
// is routed and "/a" is returned.
std::string HttpTestServer::redirect_chain(const std::string& first_path, int hops,
                                           const std::string& final_path, int status) {
    auto hop_path = [&](int i) {
        if (i == 0)
            return first_path;
        if (i == hops)
            return final_path;
        return first_path + "/" + std::to_string(i);
    };
    for (int i = 0; i < hops; ++i)
        route(hop_path(i), HttpResponse::redirect(hop_path(i + 1), status));
    return first_path;
}

std::vector<HttpRequestRecord> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> HttpTestServer::requested_paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& request : log_)
        out.push_back(request.path);
    return out;
}

void HttpTestServer::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void HttpTestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A byte on the wake pipe, or a stop already begun, ends the loop.
        if (fds[1].revents != 0 || stopping_)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->serial = ++connections_accepted_;
        std::lock_guard lock(mutex_);
        // Checked under the lock that `stop` uses to take `workers_`, so no worker is added after
        // stop has taken the list.
        if (stopping_)
            return;  // the connection closes with its last reference
        connections_.push_back(connection);
        workers_.emplace_back([this, connection] { serve_connection(connection); });
    }
}

// The handler and root are copied under the lock and used outside it, so a slow handler does not
// hold up logging on other connections.
HttpResponse HttpTestServer::respond(const HttpRequestRecord& request) {
    HttpHandler handler;
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(request.path); it != routes_.end())
            handler = it->second;
        root = root_;
    }
    if (handler)
        return handler(request);
    // Paths containing ".." are refused; the leading "/" is dropped so the file resolves under
    // root.
    if (root && request.path.find("..") == std::string::npos) {
        const std::filesystem::path file = *root / request.path.substr(1);
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) {
            std::ifstream in(file, std::ios::binary);
            HttpResponse r;
            r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return r;
        }
    }
    return HttpResponse::status_only(404);
}

void HttpTestServer::serve_connection(std::shared_ptr<Connection> c) {
    // The TLS handshake runs on the worker thread; a failed handshake ends only this connection.
    if (tls_context_ != nullptr) {
        c->ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
        SSL_set_fd(c->ssl, c->fd);
        if (SSL_accept(c->ssl) != 1) {
            ERR_clear_error();
            ::shutdown(c->fd, SHUT_RDWR);
            return;
        }
    }
    // One pass per request; the loop keeps serving a connection until a close is needed.
    for (;;) {
        // The request head.
        std::size_t end;
        while ((end = c->buffer.find("\r\n\r\n")) == std::string::npos) {
            // A head larger than 64 KiB, or the end of the stream before a blank line, ends the
            // connection.
            if (c->buffer.size() > 64 * 1024 || !c->fill()) {
                ::shutdown(c->fd, SHUT_RDWR);
                return;
            }
        }
        const std::string head = c->buffer.substr(0, end);
        c->buffer.erase(0, end + 4);

        HttpRequestRecord request;
        request.connection = c->serial;
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = std::string_view(head).substr(0, line_end);
        // Method and version are split at the first and last spaces, so "GET /a HTTP/1.1" gives
        // GET, "/a" and HTTP/1.1; a line with fewer than two spaces gets 400.
        const std::size_t sp1 = request_line.find(' ');
        const std::size_t sp2 = request_line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            c->send_all(
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::shutdown(c->fd, SHUT_RDWR);
            return;
        }
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        request.version = request_line.substr(sp2 + 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t next = head.find("\r\n", pos);
            if (next == std::string::npos)
                next = head.size();
            const std::string_view line = std::string_view(head).substr(pos, next - pos);
            // Lines without a colon are skipped; values are trimmed and their order is kept.
            if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(line.substr(0, colon)),
                                             std::string(trim(line.substr(colon + 1))));
            }
            pos = next + 2;
        }
        // A proxy request names the whole URL; answer for its path.
        std::string_view path = request.target;
        if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
            const std::size_t slash = path.find('/', scheme + 3);
            path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        }
        request.path = path.substr(0, path.find('?'));

        // A request body, if any, is read and dropped.
        if (auto length = request.header("Content-Length")) {
            std::size_t size = 0;
            for (char ch : *length) {
                // Any non-digit closes the connection; the size cap is checked before each
                // multiply so the value stays bounded.
                if (ch < '0' || ch > '9' || size > (1u << 30)) {
                    ::shutdown(c->fd, SHUT_RDWR);
                    return;
                }
                size = size * 10 + static_cast<std::size_t>(ch - '0');
            }
            while (c->buffer.size() < size) {
                if (!c->fill())
                    return;
            }
            c->buffer.erase(0, size);
        }
        {
            std::lock_guard lock(mutex_);
            // A request is logged before its answer is built, so it is recorded even if sending
            // later fails.
            log_.push_back(request);
        }

        const HttpResponse response = respond(request);
        // Sleeps in 20 ms steps and returns false once a stop begins, so stop is not held up for
        // the whole pause.
        auto pause_unless_stopping = [this](std::chrono::milliseconds pause) {
            const auto until = std::chrono::steady_clock::now() + pause;
            while (std::chrono::steady_clock::now() < until) {
                if (stopping_)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return !stopping_;
        };
        // Nothing is sent: the write side closes and reads are drained until the client closes
        // too.
        if (response.hang_up) {
            c->close_write();
            while (c->fill())
                c->buffer.clear();
            return;
        }
        const bool client_closes = lower(request.header("Connection").value_or("")) == "close" ||
                                   request.version == "HTTP/1.0";
        // A close-delimited body ends only when the connection closes, and a cut body falls short
        // of its advertised length, so both force a close.
        const bool close_after = client_closes ||
                                 response.framing == HttpResponse::Framing::CloseDelimited ||
                                 response.cut_after.has_value();

        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                          (response.reason.empty() ? std::string(default_reason(response.status))
                                                   : response.reason) +
                          "\r\n";
        for (const auto& [key, value] : response.headers)
            out += key + ": " + value + "\r\n";
        switch (response.framing) {
            case HttpResponse::Framing::ContentLength:
                // The advertised length is the full body even when `cut_after` trims what is sent;
                // a body of 1000 bytes cut after 300 promises 1000 and delivers 300.
                out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
                break;
            case HttpResponse::Framing::Chunked:
                out += "Transfer-Encoding: chunked\r\n";
                break;
            case HttpResponse::Framing::CloseDelimited:
                break;
        }
        if (close_after)
            out += "Connection: close\r\n";
        out += "\r\n";

        std::string_view body = response.body;
        if (response.cut_after)
            body = body.substr(0, std::min(*response.cut_after, body.size()));
        bool sent = c->send_all(out);
        if (sent && response.framing == HttpResponse::Framing::Chunked) {
            // Example: 10 bytes in steps of 4 go as "4", "4", "2" chunks, then the zero chunk; a
            // cut response leaves the zero chunk out.
            const std::size_t step = std::max<std::size_t>(response.chunk_size, 1);
            for (std::size_t at = 0; sent && at < body.size(); at += step) {
                const std::string_view piece = body.substr(at, step);
                // The delay goes between chunks only, never before the first.
                if (at > 0 && response.chunk_delay.count() > 0)
                    std::this_thread::sleep_for(response.chunk_delay);
                char size_line[32];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
                sent = c->send_all(size_line) && c->send_all(piece) && c->send_all("\r\n");
            }
            if (sent && !response.cut_after)
                sent = c->send_all("0\r\n\r\n");
        } else if (sent && response.pace_bytes > 0) {
            // Sends `pace_bytes` at a time with `pace_pause` between pieces; a stop abandons the
            // rest.
            for (std::size_t at = 0; sent && at < body.size(); at += response.pace_bytes) {
                if (at > 0 && !pause_unless_stopping(response.pace_pause)) {
                    sent = false;
                    break;
                }
                sent = c->send_all(body.substr(at, response.pace_bytes));
            }
        } else if (sent && response.release) {
            // Sends the first `hold_after` bytes, then polls `release` every 2 ms until it allows
            // the rest or the server stops.
            const std::size_t held = std::min(response.hold_after, body.size());
            sent = c->send_all(body.substr(0, held));
            while (sent && !response.release()) {
                if (stopping_) {
                    sent = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (sent)
                sent = c->send_all(body.substr(held));
        } else if (sent) {
            sent = c->send_all(body);
        }
        // Draining until the client closes keeps unread data from turning the close into a reset.
        if (!sent || close_after) {
            c->close_write();
            // Let the peer read everything before the socket goes away.
            while (c->fill())
                c->buffer.clear();
            return;
        }
    }
}

void ServedFile::replace(std::string bytes, std::string tag) {
    std::lock_guard lock(mutex_);
    // Body and tag change together under the lock, so a response never pairs new bytes with an old
    // ETag.
    body_ = std::move(bytes);
    etag_ = std::move(tag);
}

void ServedFile::set_ignore_range(bool ignore) {
    std::lock_guard lock(mutex_);
    ignore_range_ = ignore;
}

void ServedFile::set_cut_every(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cut_every_ = bytes;
}

void ServedFile::set_pace(std::size_t bytes, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    pace_bytes_ = bytes;
    pace_pause_ = pause;
}

std::vector<ServedFile::Sent> ServedFile::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// Sums end minus start over every record; 416 answers add zero.
std::uint64_t ServedFile::bytes_sent() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const Sent& s : sent_)
        total += s.end - s.first;
    return total;
}

// Only the open-ended form "bytes=N-" is honoured; any other Range gets the full body with 200.
HttpResponse ServedFile::respond(const HttpRequestRecord& request) {
    std::lock_guard lock(mutex_);
    bool ranged = false;
    std::uint64_t start = 0;
    if (auto range = request.header("Range"); range && !ignore_range_) {
        std::string_view value = *range;
        // Requiring more than 7 characters ensures at least one digit sits between "bytes=" and
        // "-".
        if (value.starts_with("bytes=") && value.ends_with("-") && value.size() > 7) {
            std::uint64_t n = 0;
            bool digits = true;
            for (char ch : value.substr(6, value.size() - 7)) {
                digits = digits && ch >= '0' && ch <= '9';
                n = n * 10 + static_cast<std::uint64_t>(ch - '0');
            }
            ranged = digits;
            start = digits ? n : 0;
        }
        // An If-Range that differs from the current ETag turns the answer into the full body with
        // 200.
        if (auto condition = request.header("If-Range"); condition && *condition != etag_) {
            ranged = false;
            start = 0;
        }
    }
    HttpResponse response;
    response.headers = {{"ETag", etag_},
                        {"Last-Modified", "Mon, 14 Dec 2026 10:00:00 GMT"},
                        {"Accept-Ranges", "bytes"}};
    // A start at or past the end gets 416 with the total size and no body.
    if (ranged && start >= body_.size()) {
        response.status = 416;
        response.reason = "Range Not Satisfiable";
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body_.size()));
        sent_.push_back(Sent{start, start, response.status});
        return response;
    }
    if (ranged) {
        response.status = 206;
        // Example: a 1000-byte body and "bytes=100-" give "bytes 100-999/1000" and 900 bytes of
        // body.
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                           std::to_string(body_.size() - 1) + "/" +
                                                           std::to_string(body_.size()));
    }
    response.body = body_.substr(start);
    response.pace_bytes = pace_bytes_;
    response.pace_pause = pace_pause_;
    std::uint64_t end = body_.size();
    // With cut_every 300 in that example, 300 bytes go out and the record is 100 to 400 with
    // status 206.
    if (cut_every_ > 0 && cut_every_ < response.body.size()) {
        response.cut_after = cut_every_;
        end = start + cut_every_;
    }
    sent_.push_back(Sent{start, end, response.status});
    return response;
}

HttpHandler serve_file(std::shared_ptr<ServedFile> file) {
    // The handler shares ownership of the file, so the file lives as long as the route does.
    return [file](const HttpRequestRecord& request) { return file->respond(request); };
}

// Binds an ephemeral loopback port, reads its number and closes it, so the returned port had
// nothing listening when the function returned.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace zel::testing
