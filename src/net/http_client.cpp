// The launcher's HTTP(S) client on one reused libcurl easy handle. Redirects,
// time-outs, proxies and certificate checks are settled here once, so every
// request of a run behaves alike; response bodies go straight into the
// caller's sink without being buffered. The client's failure texts live here
// too, so the texts that reach the log come from one place.
#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/ascii.h"
#include "common/assets.h"

namespace zel::net {

namespace {

constexpr long CONNECT_TIMEOUT_MS = 10'000;
constexpr long TOTAL_TIMEOUT_MS = 600'000;
constexpr long MAX_REDIRECTS = 10;
constexpr const char* ALLOWED_PROTOCOLS = "http,https";
// Once a request is on https, a redirect must not take it back to plain http.
constexpr const char* SECURE_PROTOCOLS = "https";
// A transfer that brings less than this many bytes per second, averaged over
// the window, is given up as timed out: a trickling server would otherwise
// hold the launcher until the total limit.
constexpr curl_off_t LOW_SPEED_BYTES_PER_SECOND = 1024;
constexpr std::chrono::seconds LOW_SPEED_WINDOW{30};
// Larger socket reads than curl's 16 KiB default (libcurl still hands the
// body to the sink in pieces of at most 16 KiB): fewer system calls on fast links.
constexpr long RECEIVE_BUFFER_BYTES = 512 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The trusted roots as an OpenSSL store, parsed once and shared by every TLS
// connection of a client. Given to libcurl as a PEM blob instead, the bundle
// was copied whole (once more for the proxy settings) on every request, even
// on a reused plain-http connection, and parsed again for every new TLS
// connection. Imported as libcurl imports a blob: every certificate and CRL,
// with the chain flags libcurl sets. Empty when the PEM holds no certificate.
StorePtr load_roots(std::span<const std::uint8_t> pem) {
    StorePtr store(X509_STORE_new());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!store || bio == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int certificates = 0;
    bool failed = infos == nullptr;
    for (int i = 0; !failed && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            if (X509_STORE_add_cert(store.get(), info->x509) == 1)
                ++certificates;
            else
                failed = true;
        }
        if (info->crl != nullptr && X509_STORE_add_crl(store.get(), info->crl) != 1)
            failed = true;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (failed || certificates == 0)
        return nullptr;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The built-in roots, loaded on first use and kept for the process.
X509_STORE* load_built_in_roots() {
    static X509_STORE* const roots = load_roots(assets::CA_BUNDLE).release();
    return roots;
}

// A header line without its blanks and line ending.
std::string_view trim_line(std::string_view s) {
    return trim(s, " \t\r\n");
}

bool equals_nocase(std::string_view text, std::string_view other) {
    return text.size() == other.size() && starts_with_nocase(text, other);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// The URL in its normalised form when libcurl can parse it as an absolute
// http or https URL; nothing otherwise. No scheme is guessed.
struct ParsedUrl {
    std::string url;
    std::string scheme;
};

// Spaces after the host percent-encoded, as a standard URL parser does; the
// product's name makes "KESTRALVINE ZEL Client.zip" a natural file name. A
// space in the scheme or host is left alone, so such a URL stays invalid.
std::string encode_spaces_after_host(std::string_view text) {
    std::size_t rest = 0;
    if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos)
        rest = std::min(text.find_first_of("/?#", scheme_end + 3), text.size());
    else
        return std::string(text);
    std::string out(text.substr(0, rest));
    for (const char ch : text.substr(rest)) {
        if (ch == ' ')
            out += "%20";
        else
            out += ch;
    }
    return out;
}

std::optional<ParsedUrl> parse_request_url(std::string_view text) {
    CURLU* handle = curl_url();
    if (handle == nullptr)
        return std::nullopt;
    std::optional<ParsedUrl> out;
    std::string owned = encode_spaces_after_host(text);
    char* url = nullptr;
    char* scheme = nullptr;
    // A NUL inside the text would silently shorten the URL libcurl sees.
    if (owned.find('\0') == std::string::npos &&
        curl_url_set(handle, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &url, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        std::string_view s(scheme);
        if (s == "http" || s == "https")
            out = ParsedUrl{url, scheme};
    }
    curl_free(url);
    curl_free(scheme);
    curl_url_cleanup(handle);
    return out;
}

}  // namespace

struct HttpClient::Handle {
    CURL* easy = nullptr;
    // Every TLS connection's trusted roots, the server's and an https proxy's;
    // parsed at the first TLS connection, so a run on plain http never pays
    // for it. None when the roots given hold no certificate.
    bool built_in_roots = false;
    std::vector<std::uint8_t> given_roots;
    bool roots_loaded = false;
    StorePtr roots;

    // libcurl's own words for the last failure, and the cause kept from it.
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string last_cause;

    // State of the request in flight; reset by get().
    BodySink* sink = nullptr;
    std::optional<std::string> sink_error;
    bool head_delivered = false;
    bool location_seen = false;
    // Header fields of the response being received; only the final
    // response's reach the sink.
    std::vector<std::pair<std::string, std::string>> response_headers;
    // The low-speed rule: (time, bytes received) samples of the last window.
    bool watch_speed = false;
    bool too_slow = false;
    std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> speed_samples;
    // The handshake deadline: zero when off. Sockets connected by
    // on_open_socket are told to libcurl as connected already.
    std::chrono::milliseconds handshake_deadline{0};
    bool any_response = false;
    bool handshake_timed_out = false;
    bool unreachable = false;
    std::vector<curl_socket_t> connected_sockets;

    // Opens each connection's socket; under a handshake deadline it also
    // connects it, waiting at most that long. libcurl's own connect time-out
    // counts name resolution and TLS as well, which a link with a long round
    // trip needs; only the handshake tells a dead network from a slow one.
    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<Handle*>(user);
        const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
        if (fd == CURL_SOCKET_BAD) {
            return fd;
        }
        // The launcher starts the application: no socket of ours may reach it.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (purpose != CURLSOCKTYPE_IPCXN || self->handshake_deadline.count() == 0 ||
            self->any_response) {
            return fd;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        int err = 0;
        if (::connect(fd, &address->addr, address->addrlen) != 0) {
            err = errno;
        }
        if (err == EINPROGRESS || err == EINTR) {
            const auto until = std::chrono::steady_clock::now() + self->handshake_deadline;
            int ready = 0;
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                pollfd p{fd, POLLOUT, 0};
                ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
                if (ready >= 0 || errno != EINTR) {
                    break;
                }
            }
            if (ready == 0) {
                self->handshake_timed_out = true;
                err = ETIMEDOUT;
            } else {
                socklen_t size = sizeof err;
                if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
                    err = errno;
                }
            }
        }
        if (err != 0) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        self->connected_sockets.push_back(fd);
        return fd;
    }

    static int on_socket_options(void* user, curl_socket_t fd, curlsocktype) {
        auto* self = static_cast<Handle*>(user);
        auto& connected = self->connected_sockets;
        const auto it = std::find(connected.begin(), connected.end(), fd);
        if (it == connected.end()) {
            return CURL_SOCKOPT_OK;
        }
        connected.erase(it);
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }

    ~Handle() {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }

    template <class T>
    Status set(CURLoption option, const char* name, T value) {
        CURLcode rc = curl_easy_setopt(easy, option, value);
        if (rc != CURLE_OK)
            return fail(fmt::format("{}: {}", name, curl_easy_strerror(rc)));
        return {};
    }

    // Hands the final response's head to the sink. Returns false when the
    // sink refused it, which aborts the transfer.
    bool deliver_head() {
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> content_length;
        if (length >= 0)
            content_length = static_cast<std::uint64_t>(length);
        for (const auto& [name, value] : response_headers)
            sink->on_header(name, value);
        Status accepted = sink->on_head(static_cast<int>(status), content_length);
        if (!accepted) {
            sink_error = std::move(accepted.error());
            return false;
        }
        return true;
    }

    // Called for every header line of every response of the request,
    // including informational responses and redirects that libcurl follows;
    // only the end of the final response's head is passed on.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Handle*>(user);
        const std::size_t bytes = size * count;
        if (self->head_delivered)
            return bytes;  // trailers of a chunked body
        std::string_view line(data, bytes);
        if (starts_with_nocase(line, "http/")) {
            self->any_response = true;
            self->location_seen = false;
            self->response_headers.clear();
        } else if (const auto colon = line.find(':');
                   colon != std::string_view::npos && !trim_line(line).empty()) {
            self->response_headers.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                                std::string(trim_line(line.substr(colon + 1))));
            // libcurl ignores an empty Location and then does not follow.
            if (starts_with_nocase(line, "location:"))
                self->location_seen = !trim_line(line.substr(9)).empty();
        } else if (trim_line(line).empty()) {
            long status = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
            const bool informational = status >= 100 && status < 200;
            const bool followed = status >= 300 && status < 400 && self->location_seen;
            if (!informational && !followed && !self->deliver_head())
                return 0;
        }
        return bytes;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Handle*>(user);
        const std::size_t bytes = size * count;
        if (!self->head_delivered && !self->deliver_head())
            return CURL_WRITEFUNC_ERROR;
        Status accepted = self->sink->on_body(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), bytes));
        if (!accepted) {
            self->sink_error = std::move(accepted.error());
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }

    // Gives up a transfer that received less than LOW_SPEED_BYTES_PER_SECOND
    // on average over the last LOW_SPEED_WINDOW. The window is measured from
    // the start of the request, so waiting for the head counts as well.
    static int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t,
                                curl_off_t) {
        auto* self = static_cast<Handle*>(user);
        if (!self->watch_speed)
            return 0;
        const auto now = std::chrono::steady_clock::now();
        auto& samples = self->speed_samples;
        // One sample a second is enough, and keeps the window small however
        // often libcurl calls on a fast link.
        if (now - samples.back().first >= std::chrono::seconds(1))
            samples.emplace_back(now, received);
        // Keep the newest sample that is at least a window old as the front.
        while (samples.size() > 1 && samples[1].first <= now - LOW_SPEED_WINDOW)
            samples.pop_front();
        const auto& [since, received_then] = samples.front();
        if (now - since >= LOW_SPEED_WINDOW &&
            received - received_then < LOW_SPEED_BYTES_PER_SECOND * LOW_SPEED_WINDOW.count()) {
            self->too_slow = true;
            return 1;
        }
        return 0;
    }

    // Called by libcurl for each new TLS connection, after its own (empty)
    // trust set-up: the connection trusts exactly the client's roots. Without
    // them the connection fails as libcurl fails a blob that holds no
    // certificate.
    static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<Handle*>(user);
        if (!self->roots_loaded) {
            self->roots_loaded = true;
            if (!self->built_in_roots) {
                self->roots = load_roots(self->given_roots);
            } else if (X509_STORE* shared = load_built_in_roots(); shared != nullptr) {
                if (X509_STORE_up_ref(shared) != 1)
                    return CURLE_OUT_OF_MEMORY;
                self->roots.reset(shared);
            }
        }
        if (!self->roots)
            return CURLE_SSL_CACERT_BADFILE;
        if (X509_STORE_up_ref(self->roots.get()) != 1)
            return CURLE_OUT_OF_MEMORY;
        SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), self->roots.get());
        return CURLE_OK;
    }

    // Everything but the time-outs, which only the launcher's settings add.
    Status configure(bool with_timeouts, std::span<const std::uint8_t> pem_roots) {
        built_in_roots = pem_roots.data() == assets::CA_BUNDLE.data() &&
                         pem_roots.size() == assets::CA_BUNDLE.size();
        if (!built_in_roots)
            given_roots.assign(pem_roots.begin(), pem_roots.end());
        const Status steps[] = {
            set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L),
            set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", static_cast<char*>(error_buffer)),
            set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L),
            set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", MAX_REDIRECTS),
            set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", ALLOWED_PROTOCOLS),
            set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", ALLOWED_PROTOCOLS),
            // Certificates are always checked, and only against the client's
            // roots (on_ssl_context): no CA file or directory of the system
            // is consulted.
            set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L),
            set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L),
            set(CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<const char*>(nullptr)),
            set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr)),
            set(CURLOPT_PROXY_SSL_VERIFYPEER, "CURLOPT_PROXY_SSL_VERIFYPEER", 1L),
            set(CURLOPT_PROXY_SSL_VERIFYHOST, "CURLOPT_PROXY_SSL_VERIFYHOST", 2L),
            set(CURLOPT_PROXY_CAINFO, "CURLOPT_PROXY_CAINFO", static_cast<const char*>(nullptr)),
            set(CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH", static_cast<const char*>(nullptr)),
            set(CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", &Handle::on_ssl_context),
            set(CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", static_cast<void*>(this)),
            // A proxy's CONNECT answer is not the server's response.
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L),
            set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", RECEIVE_BUFFER_BYTES),
            set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &Handle::on_header),
            set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(this)),
            set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &Handle::on_write),
            set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(this)),
            set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &Handle::on_transfer_info),
            set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", static_cast<void*>(this)),
            set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L),
            set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &Handle::on_open_socket),
            set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", static_cast<void*>(this)),
            set(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", &Handle::on_socket_options),
            set(CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", static_cast<void*>(this)),
        };
        for (const Status& step : steps) {
            if (!step)
                return step;
        }
        if (with_timeouts) {
            if (auto s =
                    set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", CONNECT_TIMEOUT_MS);
                !s)
                return s;
            if (auto s = set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", TOTAL_TIMEOUT_MS); !s)
                return s;
        }
        watch_speed = with_timeouts;
        return {};
    }

    // libcurl reads http_proxy, https_proxy, HTTPS_PROXY, all_proxy and
    // ALL_PROXY (and no_proxy) by itself but skips upper-case HTTP_PROXY,
    // which matters for CGI programs only; the launcher honours it, after
    // http_proxy and before the catch-all variables. An explicit proxy still
    // goes through libcurl's no_proxy check.
    Status choose_proxy(std::string_view scheme) {
        std::optional<std::string> proxy;
        if (scheme == "http" && !env("http_proxy"))
            proxy = env("HTTP_PROXY");
        return set(CURLOPT_PROXY, "CURLOPT_PROXY", proxy ? proxy->c_str() : nullptr);
    }

    // What libcurl said of a failed transfer: its error buffer (which holds
    // the TLS library's verdict on a certificate), else the code's text.
    std::string cause_of(CURLcode rc) const {
        std::string_view said(error_buffer);
        said = trim_line(said);
        return said.empty() ? std::string(curl_easy_strerror(rc)) : std::string(said);
    }

    std::string effective_url(std::string_view fallback) {
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
            return url;
        return std::string(fallback);
    }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Status check_tls_backend(const char* ssl_version) {
    const std::string_view named = ssl_version != nullptr ? ssl_version : "";
    std::string_view active;
    std::string_view rest = named;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        if (!word.empty() && !word.starts_with('(')) {
            active = word;
            break;
        }
    }
    if (active.starts_with("OpenSSL/3.")) {
        return {};
    }
    return fail(fmt::format(
        "Unsupported TLS library in libcurl: {} (the launcher needs libcurl built with OpenSSL 3)",
        named.empty() ? "none" : named));
}

Result<HttpClient> HttpClient::build(bool with_timeouts, std::span<const std::uint8_t> pem_roots) {
    global_init();
    if (auto tls = check_tls_backend(curl_version_info(CURLVERSION_NOW)->ssl_version); !tls)
        return fail(tls.error());
    auto handle = std::make_unique<Handle>();
    handle->easy = curl_easy_init();
    if (handle->easy == nullptr)
        return fail("curl_easy_init failed");
    if (auto s = handle->configure(with_timeouts, pem_roots); !s)
        return fail(s.error());
    return HttpClient(std::move(handle));
}

Result<HttpClient> HttpClient::with_launcher_settings() {
    return build(/*with_timeouts=*/true, assets::CA_BUNDLE);
}

Result<HttpClient> HttpClient::with_default_settings() {
    return build(/*with_timeouts=*/false, assets::CA_BUNDLE);
}

Result<HttpClient> HttpClient::with_launcher_settings_trusting(
    std::span<const std::uint8_t> pem_roots) {
    return build(/*with_timeouts=*/true, pem_roots);
}

namespace {

// Failures of the connection or of time, as opposed to ones that the same
// request would meet again (a bad certificate, a name that does not resolve).
bool transient_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

const std::string& HttpClient::last_failure_cause() const {
    return handle_->last_cause;
}

std::expected<void, HttpError> HttpClient::get(std::string_view url, BodySink& sink,
                                               std::span<const std::string> headers) {
    Handle& h = *handle_;
    h.last_cause.clear();
    auto failed = [&](HttpError error) {
        h.last_cause = error.cause;
        return std::unexpected(std::move(error));
    };
    auto parsed = parse_request_url(url);
    if (!parsed)
        return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});
    if (auto s = h.choose_proxy(parsed->scheme); !s)
        return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});
    if (auto s = h.set(CURLOPT_URL, "CURLOPT_URL", parsed->url.c_str()); !s)
        return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});
    if (auto s = h.set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L); !s)
        return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});
    const char* redirect_protocols =
        parsed->scheme == "https" ? SECURE_PROTOCOLS : ALLOWED_PROTOCOLS;
    if (auto s =
            h.set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", redirect_protocols);
        !s)
        return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});

    HeaderList header_list;
    for (const std::string& header : headers) {
        curl_slist* grown = curl_slist_append(header_list.list, header.c_str());
        if (grown == nullptr)
            return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});
        header_list.list = grown;
    }
    if (auto s = h.set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", header_list.list); !s)
        return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});
    struct ClearHeaders {
        Handle& h;
        ~ClearHeaders() { (void)h.set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", nullptr); }
    } clear_headers{h};

    h.sink = &sink;
    h.response_headers.clear();
    h.sink_error.reset();
    h.head_delivered = false;
    h.location_seen = false;
    h.too_slow = false;
    h.handshake_timed_out = false;
    h.connected_sockets.clear();
    h.speed_samples.clear();
    h.speed_samples.emplace_back(std::chrono::steady_clock::now(), 0);
    h.error_buffer[0] = '\0';
    CURLcode rc = curl_easy_perform(h.easy);
    if (rc == CURLE_ABORTED_BY_CALLBACK && h.too_slow)
        rc = CURLE_OPERATION_TIMEDOUT;
    h.sink = nullptr;

    if (h.sink_error)
        return std::unexpected(HttpError{HttpError::Kind::Sink, std::move(*h.sink_error)});
    if (rc == CURLE_OK) {
        if (!h.head_delivered) {
            // Not expected from libcurl, but the sink's contract is one head.
            h.sink = &sink;
            const bool accepted = h.deliver_head();
            h.sink = nullptr;
            if (!accepted)
                return std::unexpected(HttpError{HttpError::Kind::Sink, std::move(*h.sink_error)});
        }
        if (Status ended = sink.on_end(); !ended)
            return std::unexpected(HttpError{HttpError::Kind::Sink, std::move(ended.error())});
        return {};
    }
    const std::string cause = rc == CURLE_OPERATION_TIMEDOUT && h.too_slow
                                  ? "the transfer was slower than 1 KiB/s for 30 s"
                                  : h.cause_of(rc);
    if (h.head_delivered)
        return failed(HttpError{HttpError::Kind::Body, body_error_text(), true, cause});
    long redirects = 0;
    curl_easy_getinfo(h.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    const std::string where = h.effective_url(parsed->url);
    switch (rc) {
        case CURLE_TOO_MANY_REDIRECTS:
            return std::unexpected(
                HttpError{HttpError::Kind::Redirect, redirect_error_text(where)});
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The URL itself was checked above, so this is a redirect target.
            if (redirects > 0) {
                return std::unexpected(
                    HttpError{HttpError::Kind::Redirect, redirect_error_text(where)});
            }
            return std::unexpected(HttpError{HttpError::Kind::Builder, builder_error_text()});
        default: {
            HttpError error{HttpError::Kind::Request, request_error_text(where),
                            transient_failure(rc), cause};
            error.handshake_timed_out = h.handshake_timed_out && rc == CURLE_COULDNT_CONNECT;
            h.unreachable = h.unreachable || (error.handshake_timed_out && !h.any_response);
            return failed(std::move(error));
        }
    }
}

void HttpClient::set_handshake_deadline(std::chrono::milliseconds deadline) {
    handle_->handshake_deadline = deadline;
}

bool HttpClient::any_response() const {
    return handle_->any_response;
}

bool HttpClient::unreachable() const {
    return handle_->unreachable;
}

std::string handshake_timeout_text(std::chrono::milliseconds deadline) {
    return fmt::format("no connection was made within {:.1f} s: the network drops what is sent",
                       std::chrono::duration<double>(deadline).count());
}

std::string builder_error_text() {
    return "builder error";
}

std::string request_error_text(std::string_view url) {
    return fmt::format("error sending request for url ({})", url);
}

std::string redirect_error_text(std::string_view url) {
    return fmt::format("error following redirect for url ({})", url);
}

std::string body_error_text() {
    return "request or response body error";
}

std::string decode_error_text() {
    return "error decoding response body";
}

std::string cause_text(std::string_view cause) {
    return fmt::format("Cause: {}", cause);
}

std::string status_text(int code) {
    struct Phrase {
        int code;
        std::string_view text;
    };
    // The registered reason phrases (IANA HTTP status code registry).
    static constexpr Phrase PHRASES[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const Phrase& phrase : PHRASES) {
        if (phrase.code == code)
            return fmt::format("{} {}", code, phrase.text);
    }
    return fmt::format("{} <unknown status code>", code);
}

// The decoding state of an encoded body: zlib's stream, set up for the
// coding the head named.
struct TextSink::Decoder {
    z_stream stream{};
    bool ready = false;
    bool ended = false;
    bool raw_tried = false;  // "deflate" sent without its zlib wrapper
    int window_bits = 0;
    ~Decoder() {
        if (ready)
            inflateEnd(&stream);
    }
    bool start(int bits) {
        if (ready)
            inflateEnd(&stream);
        stream = z_stream{};
        window_bits = bits;
        ready = inflateInit2(&stream, bits) == Z_OK;
        return ready;
    }
};

TextSink::TextSink(std::size_t limit) : limit_(limit) {}
TextSink::~TextSink() = default;

void TextSink::on_header(std::string_view name, std::string_view value) {
    if (equals_nocase(name, "content-encoding"))
        encoding_ = std::string(value);
}

Status TextSink::on_head(int status, std::optional<std::uint64_t> content_length) {
    if (status < 200 || status > 299) {
        rejected_status_ = status;
        return fail("status");
    }
    const std::string_view coding = trim_line(encoding_);
    if (coding.empty() || equals_nocase(coding, "identity")) {
        // Unencoded, the announced length is the text's.
        if (content_length && *content_length > limit_)
            return fail(body_error_text());
        return {};
    }
    decoder_ = std::make_unique<Decoder>();
    // 15 + 16: gzip only; 15: a zlib stream, the "deflate" of HTTP.
    int bits = 0;
    if (equals_nocase(coding, "gzip") || equals_nocase(coding, "x-gzip"))
        bits = 15 + 16;
    else if (equals_nocase(coding, "deflate"))
        bits = 15;
    if (bits == 0 || !decoder_->start(bits))
        return fail(decode_error_text());
    return {};
}

Status TextSink::append(std::span<const std::uint8_t> chunk) {
    if (chunk.size() > limit_ - text_.size())
        return fail(body_error_text());
    text_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
}

Status TextSink::on_body(std::span<const std::uint8_t> chunk) {
    if (!decoder_)
        return append(chunk);
    Decoder& d = *decoder_;
    if (d.ended) {
        // Bytes after the end of the compressed stream: not a body of one coding.
        return chunk.empty() ? Status{} : fail(decode_error_text());
    }
    // The first bytes of a "deflate" body tell whether it has the zlib
    // wrapper; some servers send the raw stream under that name.
    const bool first = d.stream.total_in == 0;
    d.stream.next_in = const_cast<Bytef*>(chunk.data());
    d.stream.avail_in = static_cast<uInt>(chunk.size());
    std::uint8_t out[16 * 1024];
    for (;;) {
        d.stream.next_out = out;
        d.stream.avail_out = sizeof out;
        const int rc = inflate(&d.stream, Z_NO_FLUSH);
        if (rc == Z_DATA_ERROR && first && d.window_bits == 15 && !d.raw_tried &&
            d.stream.total_out == 0) {
            d.raw_tried = true;
            if (!d.start(-15))
                return fail(decode_error_text());
            d.stream.next_in = const_cast<Bytef*>(chunk.data());
            d.stream.avail_in = static_cast<uInt>(chunk.size());
            continue;
        }
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail(decode_error_text());
        // Each piece is weighed against the limit before more is decoded:
        // a bomb stops at the limit.
        if (auto added = append({out, sizeof out - d.stream.avail_out}); !added)
            return added;
        if (rc == Z_STREAM_END) {
            d.ended = true;
            break;
        }
        // Done with this chunk once all of it is read and nothing more is
        // waiting to come out (a full buffer may leave output behind).
        if (rc == Z_BUF_ERROR || (d.stream.avail_in == 0 && d.stream.avail_out != 0))
            break;
    }
    if (d.ended && d.stream.avail_in > 0)
        return fail(decode_error_text());
    return {};
}

Status TextSink::on_end() {
    if (decoder_ && !decoder_->ended)
        return fail(decode_error_text());
    return {};
}

Result<HttpClient> create_update_client(ClientFactory launcher_settings,
                                        ClientFactory default_settings) {
    auto client = launcher_settings();
    if (client)
        return client;
    auto fallback = default_settings();
    if (fallback)
        return fallback;
    return fail(fmt::format("Cannot create HTTP client: {} (with default settings: {})",
                            client.error(), fallback.error()));
}

}  // namespace zel::net
