// The one HTTP(S) client of a run (a reused libcurl handle) and its error
// texts. The client knows nothing of files or hashing: response bodies flow
// into a sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zel::net {

// Receives one response. Returning an error from a callback aborts the
// transfer; get() then fails with that exact text (HttpError::kind Sink).
class BodySink {
  public:
    virtual ~BodySink() = default;
    // The final response's status and its exact content length, when known.
    // Called once, before any body byte.
    [[nodiscard]] virtual Status on_head(int status,
                                         std::optional<std::uint64_t> content_length) = 0;
    // Each header field of the final response, in order, before on_head.
    virtual void on_header(std::string_view /*name*/, std::string_view /*value*/) {}
    [[nodiscard]] virtual Status on_body(std::span<const std::uint8_t> chunk) = 0;
    // After the last body byte of a transfer that completed.
    [[nodiscard]] virtual Status on_end() { return {}; }
};

// Collects a whole 2xx body as text, up to `limit` bytes. A non-2xx head is
// refused before its body is read (its status kept); a longer body, or a
// head announcing one, fails with body_error_text().
//
// Some servers and CDNs compress a response that nobody asked to be
// compressed. A body under "Content-Encoding: gzip" or "deflate" (zlib or
// raw) is therefore decoded as it arrives, and `limit` applies to the decoded
// text, so a small compressed body cannot expand beyond it. Any other coding,
// or one that does not decode to its end, fails with decode_error_text().
class TextSink final : public BodySink {
  public:
    explicit TextSink(std::size_t limit);
    ~TextSink() override;
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;
    void on_header(std::string_view name, std::string_view value) override;
    [[nodiscard]] Status on_head(int status, std::optional<std::uint64_t> content_length) override;
    [[nodiscard]] Status on_body(std::span<const std::uint8_t> chunk) override;
    [[nodiscard]] Status on_end() override;
    std::optional<int> rejected_status() const { return rejected_status_; }
    const std::string& text() const { return text_; }

  private:
    struct Decoder;
    [[nodiscard]] Status append(std::span<const std::uint8_t> chunk);
    std::size_t limit_;
    std::optional<int> rejected_status_;
    std::string text_;
    std::string encoding_;  // the Content-Encoding field, as received
    std::unique_ptr<Decoder> decoder_;
};

struct HttpError {
    enum class Kind {
        Builder,   // "builder error"
        Request,   // "error sending request for url (...)"
        Redirect,  // "error following redirect for url (...)"
        Body,      // "request or response body error" (after the head arrived)
        Sink,      // the sink's own text
    };
    Kind kind;
    std::string text;
    // A failure of the connection or of time (refused, reset, timed out, cut
    // off) that another attempt may not meet.
    bool transient = false;
    // What the transport library said went wrong ("SSL certificate problem:
    // certificate has expired", "transfer closed with 5 bytes remaining to
    // read"), for the log entry after the one that shows `text`. Empty when
    // it said nothing, and for the sink's own failures.
    std::string cause = {};
    // No TCP handshake completed within the client's handshake deadline:
    // the server (or the proxy) is taken for unreachable.
    bool handshake_timed_out = false;
};

class HttpClient {
  public:
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Settings of the launcher: 10 s connect, 600 s total, at most 10
    // redirects, http/https only, built-in root CAs, proxies from the
    // environment, no header of its own.
    [[nodiscard]] static Result<HttpClient> with_launcher_settings();
    // For when the above cannot be built: the same without time-outs (left at
    // the library's defaults). Redirect, protocol and certificate rules stay.
    [[nodiscard]] static Result<HttpClient> with_default_settings();
    // The launcher's settings, but trusting only the given PEM roots instead
    // of the built-in list. For tests of certificate checking.
    [[nodiscard]] static Result<HttpClient> with_launcher_settings_trusting(
        std::span<const std::uint8_t> pem_roots);

    // Bounds the TCP handshake of each new connection, to the server or to the
    // proxy, to `deadline` until the first response of this client arrives;
    // name resolution and the TLS handshake keep the 10 s connection time-out.
    // For runs that can start an installed version: behind a network that
    // drops packets the server is taken for unreachable at once, while a
    // slow link still connects. Zero turns it off (the default).
    void set_handshake_deadline(std::chrono::milliseconds deadline);
    // Whether any response (a status line) has arrived on this client.
    [[nodiscard]] bool any_response() const;
    // Whether a request timed out in its handshake before any response had
    // arrived: the run is best taken offline without asking again.
    [[nodiscard]] bool unreachable() const;

    // One GET; blocks until the body has been delivered or the request failed.
    // One request at a time: the handle is reused, and its connections with it.
    // `headers` are extra request header lines ("Name: value").
    [[nodiscard]] std::expected<void, HttpError> get(std::string_view url, BodySink& sink,
                                                     std::span<const std::string> headers = {});

    // The HttpError::cause of the last request when it failed in transport,
    // for callers that only see the error's text in their own result.
    const std::string& last_failure_cause() const;

  private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    [[nodiscard]] static Result<HttpClient> build(bool with_timeouts,
                                                  std::span<const std::uint8_t> pem_roots);
    std::unique_ptr<Handle> handle_;
};

// Texts of the client's failures; every caller uses these.
std::string builder_error_text();                       // "builder error"
std::string request_error_text(std::string_view url);   // "error sending request for url ({})"
std::string redirect_error_text(std::string_view url);  // "error following redirect for url ({})"
std::string body_error_text();                          // "request or response body error"
std::string decode_error_text();                        // "error decoding response body"
// Why a request failed with handshake_timed_out, for the log.
std::string handshake_timeout_text(std::chrono::milliseconds deadline);

// The log entry that follows a failure's own entry and names its cause.
std::string cause_text(std::string_view cause);  // "Cause: {}"
// "404 Not Found"; "<unknown status code>" as the phrase for codes without one.
std::string status_text(int code);

// Whether a libcurl whose TLS back end curl_version_info names `ssl_version`
// ("OpenSSL/3.0.15"; a build with several puts the inactive ones in
// parentheses; null without TLS) is the OpenSSL 3 that the client's TLS
// set-up hands its context to. Another library's context given to OpenSSL
// would crash at the first https request, so the client is not built then,
// and the update fails with the text this yields.
[[nodiscard]] Status check_tls_backend(const char* ssl_version);

// The client of this run: launcher settings, else library defaults. Fails only
// when not even the defaults can be built; the text names the failure. Tests
// pass other ways of building the two.
using ClientFactory = Result<HttpClient> (*)();
[[nodiscard]] Result<HttpClient> create_update_client(
    ClientFactory launcher_settings = &HttpClient::with_launcher_settings,
    ClientFactory default_settings = &HttpClient::with_default_settings);

}  // namespace zel::net
