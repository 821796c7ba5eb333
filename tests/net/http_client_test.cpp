// The HTTP client and the manifest fetches against a real server on loopback:
// status handling and texts, redirects, request failures, what the client
// sends, proxies from the environment and certificate checks.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/assets.h"
#include "config/config.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "version_check/version_check.h"

namespace zel::version_check {
namespace {

using net::BodySink;
using net::check_tls_backend;
using net::create_update_client;
using net::HttpClient;
using net::HttpError;
using net::request_error_text;
using net::status_text;
using zel::testing::HttpResponse;
using zel::testing::HttpTestServer;
using zel::testing::ScopedEnv;

// Sixty-four hex digits, the length of a SHA-256 field. Both manifest texts below use it.
const std::string DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A minimal version.json with one archive component under mac-x64. Successful fetches check its
// version field.
const std::string VERSION_JSON =
    R"({"version":"2026.1.0","platforms":{"mac-x64":{"components":[{"id":"jre","version":"21","url":"jre.tgz","sha256":")" +
    DIGEST + R"(","size":10,"type":"archive","destination":"jre"}]}}})";
// A minimal launcher-version.json with a version and one mac-x64 entry holding url, digest and
// size, which is enough for fetch_launcher_manifest to parse.
const std::string LAUNCHER_JSON =
    R"({"version":"2026.0.9","platforms":{"mac-x64":{"url":"zel","sha256":")" + DIGEST +
    R"(","size":10}}})";

// Views the string's bytes as a span without copying them, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where a run would fetch the manifests from now: the base URL in
// ZEL_UPDATE_URL, and the data directory of the machine running the tests.
ManifestSource source() {
    // getenv returns null when the variable is unset, which becomes nullopt so that
    // update_base_url chooses its own base. ClientTest always sets the variable.
    const char* url = std::getenv("ZEL_UPDATE_URL");
    // value() throws when no data directory can be derived from the environment, which fails the
    // test.
    return {config::update_base_url(url ? std::optional<std::string_view>(url) : std::nullopt),
            config::data_dir(platform::Env::system()).value()};
}

// Every test starts without proxies from the environment of the machine.
class ClientTest : public ::testing::Test {
  protected:
    // Each test starts aimed at its own loopback server. Tests call set_base again to aim at
    // another server or at a bad URL.
    void SetUp() override { set_base(server_.base_url()); }
    // Replaces ZEL_UPDATE_URL for the rest of the test. source() reads it on every call, so a
    // client built earlier follows the change.
    void set_base(const std::string& url) {
        base_.reset();  // restores the outer value before the new one is saved
        base_ = std::make_unique<ScopedEnv>("ZEL_UPDATE_URL", url);
    }
    // Each pushed ScopedEnv stays in force until the fixture is destroyed.
    void set_env(const char* name, const std::string& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    // Builds a client with the launcher's own settings and turns a construction failure into an
    // exception, so the test stops with its message.
    static HttpClient client() {
        auto made = HttpClient::with_launcher_settings();
        if (!made)
            throw std::runtime_error(made.error());
        return std::move(*made);
    }

    // Declared first, so it is destroyed after every ScopedEnv member, because members are
    // destroyed in reverse order of declaration.
    HttpTestServer server_;
    zel::testing::ProxyFreeEnv proxy_free_;  // ends after env_, which may set some again
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    // Holds the current ZEL_UPDATE_URL override. Declared last, so it is the first member to be
    // restored on destruction.
    std::unique_ptr<ScopedEnv> base_;
};

// Known codes are printed with their reason phrase. Unknown codes in any class, such as 299, 599
// and 999, get "<unknown status code>".
TEST(StatusTextTest, StandardPhrasesAndUnknownCodes) {
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {299, "299 <unknown status code>"},
        {300, "300 Multiple Choices"},
        {302, "302 Found"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(status_text(code), text);
    }
}

// Apple's own libcurl runs on another TLS library than OpenSSL 3; its context
// handed to OpenSSL would crash the first https request.
TEST(TlsBackendTest, OnlyAnActiveOpenSsl3IsAccepted) {
    // A parenthesised name is a back end that libcurl was built with but did not select. So
    // OpenSSL 3 counts only when it appears outside parentheses.
    const char* accepted[] = {
        "OpenSSL/3.0.15", "OpenSSL/3.3.2",
        "(SecureTransport) OpenSSL/3.4.0",  // several back ends, OpenSSL chosen
    };
    for (const char* version : accepted) {
        EXPECT_TRUE(check_tls_backend(version).has_value()) << version;
    }
    // Each pair is the version string and how the message shows it. The message echoes the
    // version, and an empty or null version is shown as "none".
    const std::pair<const char*, const char*> refused[] = {
        {"SecureTransport", "SecureTransport"},
        {"LibreSSL/3.3.6", "LibreSSL/3.3.6"},
        {"SecureTransport (LibreSSL/3.3.6)", "SecureTransport (LibreSSL/3.3.6)"},
        {"(OpenSSL/3.0.15) SecureTransport", "(OpenSSL/3.0.15) SecureTransport"},
        {"OpenSSL/1.1.1w", "OpenSSL/1.1.1w"},
        {"GnuTLS/3.7.9", "GnuTLS/3.7.9"},
        {"BoringSSL", "BoringSSL"},
        {"", "none"},
        {nullptr, "none"},
    };
    for (const auto& [version, shown] : refused) {
        auto checked = check_tls_backend(version);
        ASSERT_FALSE(checked.has_value()) << (version ? version : "null");
        EXPECT_EQ(checked.error(), fmt::format("Unsupported TLS library in libcurl: {} (the "
                                               "launcher needs libcurl built with OpenSSL 3)",
                                               shown));
    }
}

TEST(TlsBackendTest, ThisBuildsLibcurlIsAccepted) {
    // Checks that the libcurl linked into these tests passes the same check the launcher applies.
    EXPECT_TRUE(check_tls_backend(curl_version_info(CURLVERSION_NOW)->ssl_version).has_value());
}

// Fetches version.json: it must succeed when `message` is null, else fail
// with exactly that text.
void expect_version_fetch(HttpClient& http, const char* message) {
    // source() reads ZEL_UPDATE_URL afresh on each call, so tests can change the base between
    // fetches.
    auto fetched = fetch_version_manifest(http, source());
    if (message == nullptr) {
        EXPECT_TRUE(fetched.has_value()) << fetched.error();
    } else {
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error(), message);
    }
}

// Both fetches go through one HttpClient. The server counts accepted connections, so a second
// connection would show that the first one was not kept alive.
TEST_F(ClientTest, FetchesBothManifestsOverOneConnection) {
    server_.route("/launcher-version.json", HttpResponse::text(LAUNCHER_JSON));
    server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    HttpClient http = client();

    auto launcher = fetch_launcher_manifest(http, source());
    ASSERT_TRUE(launcher.has_value()) << launcher.error();
    EXPECT_EQ(launcher->version, "2026.0.9");
    auto version = fetch_version_manifest(http, source());
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->version, "2026.1.0");
    ASSERT_NE(platform_components(*version), nullptr);

    EXPECT_EQ(server_.requested_paths(),
              (std::vector<std::string>{"/launcher-version.json", "/version.json"}));
    // The one client of a run keeps its connection for the next request.
    EXPECT_EQ(server_.connections_accepted(), 1u);
}

// Compares the exact set of header names, so adding any header, such as User-Agent or
// Accept-Encoding, breaks this test.
TEST_F(ClientTest, SendsNoHeaderOfItsOwn) {
    server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    HttpClient http = client();
    ASSERT_TRUE(fetch_version_manifest(http, source()).has_value());

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/version.json");
    EXPECT_FALSE(requests[0].header("User-Agent").has_value());
    std::set<std::string> names;
    for (const auto& [name, value] : requests[0].headers)
        names.insert(name);
    // Only what libcurl always sends by itself.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
}

// Any status from 200 to 299 is success, even an unknown one. Any status outside that range fails
// with its status text, whatever the body holds.
TEST_F(ClientTest, StatusDecidesBeforeTheBody) {
    const std::pair<int, const char*> cases[] = {
        {200, nullptr},
        {299, nullptr},
        {300, "version.json returned HTTP 300 Multiple Choices"},
        {404, "version.json returned HTTP 404 Not Found"},
        {500, "version.json returned HTTP 500 Internal Server Error"},
        {599, "version.json returned HTTP 599 <unknown status code>"},
    };
    HttpClient http = client();
    for (const auto& [status, message] : cases) {
        SCOPED_TRACE(status);
        // Even a valid manifest body does not count after a failure status.
        server_.route("/version.json", HttpResponse::text(VERSION_JSON, status));
        expect_version_fetch(http, message);
    }
}

// Each kind of failure (status, parse and transport) names launcher-version.json in its message,
// not version.json.
TEST_F(ClientTest, LauncherManifestMessagesNameItsDocument) {
    HttpClient http = client();
    server_.route("/launcher-version.json", HttpResponse::status_only(500));
    auto fetched = fetch_launcher_manifest(http, source());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "launcher-version.json returned HTTP 500 Internal Server Error");

    // A body with only a version has no platforms, so parsing fails with the generic decoding text
    // rather than naming the missing field.
    server_.route("/launcher-version.json", HttpResponse::text(R"({"version":"1"})"));
    fetched = fetch_launcher_manifest(http, source());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(),
              "Failed to parse launcher-version.json: error decoding response body");

    // closed_port gives a loopback port with nothing listening, so the connection is refused.
    set_base("http://127.0.0.1:" + std::to_string(zel::testing::closed_port()));
    fetched = fetch_launcher_manifest(http, source());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_TRUE(
        fetched.error().starts_with("Failed to fetch launcher-version.json: error sending "
                                    "request for url (http://127.0.0.1:"))
        << fetched.error();
}

// When on_head returns an error, the client stops before any body callback, even with a mebibyte
// of body waiting.
TEST_F(ClientTest, FailureStatusLeavesTheBodyUnread) {
    struct RefusingSink : BodySink {
        int bodies = 0;
        Status on_head(int status, std::optional<std::uint64_t>) override {
            return fail("refused " + std::to_string(status));
        }
        Status on_body(std::span<const std::uint8_t>) override {
            ++bodies;
            return {};
        }
    } sink;
    // 1 << 20 bytes of 'x', so any body read would have reached on_body and raised the count.
    server_.route("/big", HttpResponse::text(std::string(1 << 20, 'x'), 404));
    HttpClient http = client();
    auto got = http.get(server_.url("/big"), sink);
    ASSERT_FALSE(got.has_value());
    // Sink is the kind for a failure that the sink returned itself, and the sink's text passes
    // through unchanged.
    EXPECT_EQ(got.error().kind, HttpError::Kind::Sink);
    EXPECT_EQ(got.error().text, "refused 404");
    EXPECT_EQ(sink.bodies, 0);
}

// Two texts tell the cases apart. A body cut off or over the cap gives "request or response body
// error". A complete body that is not exactly one valid manifest gives "error decoding response
// body".
TEST_F(ClientTest, BodyProblemsAreParseFailures) {
    HttpResponse cut = HttpResponse::text(VERSION_JSON);
    // Ends the response after 20 bytes, short of the manifest's full length.
    cut.cut_after = 20;
    HttpResponse cut_chunked = HttpResponse::text(VERSION_JSON);
    cut_chunked.framing = HttpResponse::Framing::Chunked;
    cut_chunked.chunk_size = 16;
    // A chunked response with 16-byte chunks, cut off in the same way after 40 bytes.
    cut_chunked.cut_after = 40;
    HttpResponse close_delimited = HttpResponse::text(VERSION_JSON);
    // Close-delimited framing sends no length, so the body ends when the server closes the
    // connection, and that still counts as complete.
    close_delimited.framing = HttpResponse::Framing::CloseDelimited;
    HttpResponse chunked = HttpResponse::text(VERSION_JSON);
    chunked.framing = HttpResponse::Framing::Chunked;
    // Seven-byte chunks split JSON tokens across callbacks, so the sink must join the pieces
    // before parsing.
    chunked.chunk_size = 7;
    // Unbounded manifests were read whole into memory: the body is capped at
    // 8 MiB, whether or not its length is announced.
    const std::size_t cap = 8 << 20;
    // Trailing spaces keep the JSON valid and make the body exactly 8 << 20 = 8 MiB, which is
    // accepted. One more space, as in endless, goes over the cap.
    const std::string padded = VERSION_JSON + std::string(cap - VERSION_JSON.size(), ' ');
    HttpResponse largest = HttpResponse::text(padded);
    HttpResponse endless = HttpResponse::text(padded + " ");
    HttpResponse endless_chunked = endless;
    endless_chunked.framing = HttpResponse::Framing::Chunked;
    // 64 KiB chunks with no Content-Length, so the cap can only be crossed partway through the
    // stream.
    endless_chunked.chunk_size = 64 * 1024;
    HttpResponse endless_unframed = endless;
    endless_unframed.framing = HttpResponse::Framing::CloseDelimited;

    // Two manifests back to back, an HTML page and a prefix before the JSON are all decoding
    // errors, because the body must be exactly one JSON document.
    const std::pair<HttpResponse, const char*> cases[] = {
        {cut, "Failed to parse version.json: request or response body error"},
        {cut_chunked, "Failed to parse version.json: request or response body error"},
        {HttpResponse::text(""), "Failed to parse version.json: error decoding response body"},
        {HttpResponse::text(R"({"version":"1"})"),
         "Failed to parse version.json: error decoding response body"},
        {HttpResponse::text(VERSION_JSON + VERSION_JSON),
         "Failed to parse version.json: error decoding response body"},
        {HttpResponse::text("<html>busy</html>"),
         "Failed to parse version.json: error decoding response body"},
        {HttpResponse::text("\xEF\xBB\xBF" + VERSION_JSON),
         "Failed to parse version.json: error decoding response body"},
        {endless, "Failed to parse version.json: request or response body error"},
        {endless_chunked, "Failed to parse version.json: request or response body error"},
        {endless_unframed, "Failed to parse version.json: request or response body error"},
        {largest, nullptr},
        {close_delimited, nullptr},
        {chunked, nullptr},
    };
    HttpClient http = client();
    int i = 0;
    for (const auto& [response, message] : cases) {
        // The index tells which case failed, since an HttpResponse has no printable name.
        SCOPED_TRACE(i++);
        server_.route("/version.json", response);
        expect_version_fetch(http, message);
    }
}

// redirect_chain makes /version.json redirect hops times before /final.json. Each hop is one more
// request, so hops + 1 paths are logged.
TEST_F(ClientTest, FollowsUpToTenRedirects) {
    server_.route("/final.json", HttpResponse::text(VERSION_JSON));
    HttpClient http = client();
    for (int hops : {1, 2, 10}) {
        SCOPED_TRACE(hops);
        // Clearing the log each round makes the path count measure this round's chain only.
        server_.clear_requests();
        server_.redirect_chain("/version.json", hops, "/final.json");
        auto fetched = fetch_version_manifest(http, source());
        ASSERT_TRUE(fetched.has_value()) << fetched.error();
        EXPECT_EQ(server_.requested_paths().size(), static_cast<std::size_t>(hops) + 1);
    }
}

// Each of the five codes 301, 302, 303, 307 and 308 is followed. 300 is not, as
// StatusDecidesBeforeTheBody shows.
TEST_F(ClientTest, EveryRedirectStatusIsFollowed) {
    server_.route("/final.json", HttpResponse::text(VERSION_JSON));
    HttpClient http = client();
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        // Relative and absolute locations alike.
        server_.route("/version.json", HttpResponse::redirect("final.json", status));
        EXPECT_TRUE(fetch_version_manifest(http, source()).has_value());
        server_.route("/version.json", HttpResponse::redirect(server_.url("/final.json"), status));
        EXPECT_TRUE(fetch_version_manifest(http, source()).has_value());
    }
}

// With eleven hops, the client makes the first request and ten redirected ones, then refuses the
// redirect sent by /version.json/10.
TEST_F(ClientTest, EleventhRedirectFails) {
    server_.route("/final.json", HttpResponse::text(VERSION_JSON));
    server_.redirect_chain("/version.json", 11, "/final.json");
    HttpClient http = client();
    auto fetched = fetch_version_manifest(http, source());
    ASSERT_FALSE(fetched.has_value());
    // The URL in the message is the last one requested, whose redirect was refused.
    EXPECT_EQ(fetched.error(), "Failed to fetch version.json: error following redirect for url (" +
                                   server_.url("/version.json/10") + ")");
    // The eleventh target is never asked for.
    const auto paths = server_.requested_paths();
    EXPECT_EQ(paths.size(), 11u);
    EXPECT_EQ(paths.back(), "/version.json/10");
}

// A redirect may only lead to http or https. A file URL to an existing local file and an ftp URL
// both fail as redirect errors.
TEST_F(ClientTest, RedirectToAnotherProtocolFails) {
    zel::testing::TempDir dir;
    zel::testing::write_file(dir / "secret.json", VERSION_JSON);
    const std::string targets[] = {
        "file://" + (dir / "secret.json").string(),
        "ftp://127.0.0.1:" + std::to_string(zel::testing::closed_port()) + "/version.json",
    };
    HttpClient http = client();
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        server_.route("/version.json", HttpResponse::redirect(target));
        auto fetched = fetch_version_manifest(http, source());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_TRUE(fetched.error().starts_with(
            "Failed to fetch version.json: error following redirect for url ("))
            << fetched.error();
    }
}

// Accepts every head and body and keeps nothing, for tests that only look at what the server
// received.
struct NullSink : BodySink {
    Status on_head(int, std::optional<std::uint64_t>) override { return {}; }
    Status on_body(std::span<const std::uint8_t>) override { return {}; }
};

// "builder error" was the answer to any URL with a space, although the
// product's own name makes "KESTRALVINE ZEL Client.zip" a natural file name.
TEST_F(ClientTest, SpaceInAUrlPathIsPercentEncodedLikeAStandardParserDoes) {
    // Each space in the path or query becomes %20, two spaces give two escapes, and an existing
    // %20 is left as it is rather than encoded again.
    const std::pair<std::string, std::string> cases[] = {
        {"/files/KESTRALVINE ZEL Client.zip", "/files/KESTRALVINE%20ZEL%20Client.zip"},
        {"/my updates/a  b.json", "/my%20updates/a%20%20b.json"},
        {"/already%20encoded b", "/already%20encoded%20b"},
        {"/x?name=a b", "/x?name=a%20b"},
    };
    HttpClient http = client();
    for (const auto& [path, target] : cases) {
        SCOPED_TRACE(path);
        server_.clear_requests();
        NullSink sink;
        // The URL goes to get unencoded, so the client does the encoding itself.
        auto got = http.get(server_.base_url() + path, sink);
        ASSERT_TRUE(got.has_value()) << got.error().text;
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, target);
    }

    // A base URL with a space in its path works for the manifests too.
    server_.route("/my%20updates/version.json", HttpResponse::text(VERSION_JSON));
    // The route is registered under the encoded path, so the fetch succeeds only if the manifest
    // URL built from the base is encoded too.
    set_base(server_.base_url() + "/my updates");
    auto fetched = fetch_version_manifest(http, source());
    EXPECT_TRUE(fetched.has_value()) << fetched.error();
}

// Two transfers at once, each on its own client: a server that trickles a
// byte a second fails as a time-out after the 30 s window, while one that
// sends a burst and then pauses for less than the window is still waited for.
TEST_F(ClientTest, TrickleBelowOneKibPerSecondOverThirtySecondsIsATimeOut) {
    // One byte a second is far below 1 KiB/s, so the 30-second window runs out long before the
    // manifest is fully sent.
    HttpResponse trickle = HttpResponse::text(VERSION_JSON);
    trickle.pace_bytes = 1;
    trickle.pace_pause = std::chrono::seconds(1);
    server_.route("/version.json", trickle);
    // 96 KiB sent as two 48 KiB bursts. Each burst lifts the rate well above the limit, and the 20
    // s pause between them is shorter than the 30 s window.
    HttpResponse pausing = HttpResponse::text(std::string(96 * 1024, 'x'));
    pausing.pace_bytes = 48 * 1024;
    pausing.pace_pause = std::chrono::seconds(20);
    server_.route("/pausing.bin", pausing);

    bool pausing_ok = false;
    std::string pausing_error;
    // The second transfer runs at the same time on its own thread and its own client, so the test
    // lasts as long as the longer of the two waits.
    std::thread other([&] {
        HttpClient http = client();
        NullSink sink;
        auto got = http.get(server_.url("/pausing.bin"), sink);
        pausing_ok = got.has_value();
        if (!got)
            pausing_error = got.error().text;
    });
    HttpClient http = client();
    const auto start = std::chrono::steady_clock::now();
    auto fetched = fetch_version_manifest(http, source());
    const auto waited = std::chrono::steady_clock::now() - start;
    other.join();

    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "Failed to parse version.json: request or response body error");
    // At least the 30 s window minus a second of slack, and under 60 s, so the fetch ended by the
    // time-out and not because the slow body finished.
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_TRUE(pausing_ok) << pausing_error;
}

// A refused connection is a request error, and its text names the full URL that was being fetched.
TEST_F(ClientTest, UnreachableServerIsARequestError) {
    const std::string base = "http://127.0.0.1:" + std::to_string(zel::testing::closed_port());
    set_base(base);
    HttpClient http = client();
    auto fetched = fetch_version_manifest(http, source());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "Failed to fetch version.json: error sending request for url (" +
                                   base + "/version.json)");
}

// hang_up closes the connection without any response, which counts as a request error rather than
// a body error.
TEST_F(ClientTest, ServerHangingUpIsARequestError) {
    HttpResponse hang_up;
    hang_up.hang_up = true;
    server_.route("/version.json", hang_up);
    HttpClient http = client();
    auto fetched = fetch_version_manifest(http, source());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "Failed to fetch version.json: error sending request for url (" +
                                   server_.url("/version.json") + ")");
}

// A listener that never accepts and whose queue is full: the system drops
// every further SYN, as a firewall that drops packets does, so no handshake
// ever completes. Closed by the destructor.
struct DroppingListener {
    // The listening socket, which never accepts; -1 until the constructor creates it.
    int listener = -1;
    // Client sockets that fill the accept queue. Nothing reads them, and the destructor closes
    // them.
    std::vector<int> queued;
    std::uint16_t port = 0;
    DroppingListener() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // size is both input and output. getsockname overwrites address with the port the system
        // picked for port 0, and the loop below connects to that port.
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(address.sin_port);
        // A backlog of 0 holds one finished handshake; fill it.
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, so connect returns at once instead of waiting on a handshake. Its
            // result does not matter, only the queued attempt.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
            queued.push_back(fd);
        }
    }
    // Closes the queued client sockets first, then the listener.
    ~DroppingListener() {
        for (int fd : queued)
            ::close(fd);
        ::close(listener);
    }
};

// Separates three cases: a server that answers, a port that refuses at once, and a listener that
// drops SYNs. Only the dropping listener is flagged as a handshake time-out.
TEST_F(ClientTest, HandshakeDeadlineTellsADroppingNetworkFromARefusingOrAnsweringServer) {
    struct Result {
        bool ok;
        bool handshake_timed_out;
        bool any_response;
    };
    auto fetch = [&](const std::string& url) {
        HttpClient http = client();
        // 300 ms makes a dropped handshake fail quickly, while loopback handshakes finish well
        // within it.
        http.set_handshake_deadline(std::chrono::milliseconds(300));
        // The sink holds at most 1 MiB of body text.
        net::TextSink sink(1 << 20);
        auto got = http.get(url, sink);
        // any_response tells whether anything came back on this client, which separates an
        // answering server from one that never replied.
        return Result{got.has_value(), !got && got.error().handshake_timed_out,
                      http.any_response()};
    };
    server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    DroppingListener dropping;

    const Result answered = fetch(server_.url("/version.json"));
    EXPECT_TRUE(answered.ok);
    EXPECT_TRUE(answered.any_response);

    const Result refused =
        fetch("http://127.0.0.1:" + std::to_string(zel::testing::closed_port()) + "/v.json");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.handshake_timed_out);

    const Result dropped = fetch("http://127.0.0.1:" + std::to_string(dropping.port) + "/v.json");
    EXPECT_FALSE(dropped.ok);
    EXPECT_TRUE(dropped.handshake_timed_out);
    EXPECT_FALSE(dropped.any_response);
}

// None of these bases gives a usable URL, so each fetch fails with "builder error". The empty
// request log afterwards shows that nothing was sent.
TEST_F(ClientTest, BaseUrlThatIsNoUrlIsABuilderError) {
    const char* bases[] = {
        "http://[::1",             // unclosed IPv6 literal
        "http://exa mple.org",     // space in the host
        "http://127.0.0.1:99999",  // port out of range
        "not a url",
        "updates.example.org",  // no scheme
        "ftp://127.0.0.1",      // not http or https
        "file://",
    };
    HttpClient http = client();
    for (const char* base : bases) {
        SCOPED_TRACE(base);
        set_base(base);
        auto fetched = fetch_version_manifest(http, source());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error(), "Failed to fetch version.json: builder error");
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Each round sets one of the four variables, then builds a new client and fetches through it.
TEST_F(ClientTest, UpperCaseHttpProxyIsHonoured) {
    HttpTestServer proxy;
    proxy.route("/version.json", HttpResponse::text(VERSION_JSON));
    // An origin that refuses connections: only the proxy can answer.
    const std::string origin = "http://127.0.0.1:" + std::to_string(zel::testing::closed_port());
    set_base(origin);
    for (const char* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        SCOPED_TRACE(variable);
        ScopedEnv proxy_env(variable, proxy.base_url());
        proxy.clear_requests();
        HttpClient http = client();
        auto fetched = fetch_version_manifest(http, source());
        ASSERT_TRUE(fetched.has_value()) << fetched.error();
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The proxied request carries the absolute origin URL as its target, as a request
        // forwarded by a proxy does.
        EXPECT_EQ(requests[0].target, origin + "/version.json");
    }
}

TEST_F(ClientTest, ProxyVariablesPrecedenceAndNoProxy) {
    HttpTestServer upper;
    HttpTestServer lower;
    for (HttpTestServer* s : {&upper, &lower})
        s->route("/version.json", HttpResponse::text(VERSION_JSON));
    // server_ is the origin, and it sees a request only when no proxy is used.
    server_.route("/version.json", HttpResponse::text(VERSION_JSON));

    {
        // The lower-case variable wins over the upper-case one.
        ScopedEnv a("HTTP_PROXY", upper.base_url());
        ScopedEnv b("http_proxy", lower.base_url());
        HttpClient http = client();
        ASSERT_TRUE(fetch_version_manifest(http, source()).has_value());
        EXPECT_EQ(lower.requests().size(), 1u);
        EXPECT_EQ(upper.requests().size(), 0u);
    }
    {
        // A proxy taken from HTTP_PROXY still gives way to no_proxy.
        ScopedEnv a("HTTP_PROXY", upper.base_url());
        ScopedEnv b("NO_PROXY", "127.0.0.1");
        HttpClient http = client();
        ASSERT_TRUE(fetch_version_manifest(http, source()).has_value());
        EXPECT_EQ(upper.requests().size(), 0u);
        EXPECT_EQ(server_.requests().size(), 1u);
    }
}

// Adds a TLS server with a freshly made self-signed certificate alongside the plain server.
// identity_ is declared first, so it exists when tls_server_ is built from it.
class TlsTest : public ClientTest {
  protected:
    zel::testing::TlsIdentity identity_ = zel::testing::make_self_signed_identity();
    HttpTestServer tls_server_{identity_};
};

TEST_F(TlsTest, UntrustedCertificateIsRefused) {
    tls_server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    set_base(tls_server_.base_url());
    // The system's trust settings would accept the certificate; they are not consulted.
    zel::testing::TempDir dir;
    zel::testing::write_file(dir / "ca.pem", identity_.certificate_pem);
    // All three variables point at the test certificate, yet the fetch below is still refused.
    ScopedEnv cert_file("SSL_CERT_FILE", (dir / "ca.pem").string());
    ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().string());
    ScopedEnv curl_bundle("CURL_CA_BUNDLE", (dir / "ca.pem").string());

    HttpClient http = client();
    auto fetched = fetch_version_manifest(http, source());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "Failed to fetch version.json: error sending request for url (" +
                                   tls_server_.url("/version.json") + ")");
    // The empty request log shows that the handshake failed before any HTTP request was sent.
    EXPECT_TRUE(tls_server_.requests().empty());
}

// The other half of SystemTrustStoreIsNotConsulted, run by it in a fresh
// process of this binary (a fork of the threaded test process could deadlock):
// in a private mount namespace, the system's CA file and directory are made to
// trust the test certificate. Plain libcurl then accepts the server; the
// launcher's client must still refuse it.
TEST(SystemTrustStoreChild, DISABLED_RefusesWhatTheSystemTrusts) {
    // The parent test passes the server URL and the certificate path through these variables.
    const char* url = std::getenv("ZEL_TEST_STORE_URL");
    const char* pem_file = std::getenv("ZEL_TEST_STORE_PEM");
    ASSERT_TRUE(url != nullptr && pem_file != nullptr);
    // unshare gives this process its own mount table. Marking / private keeps the mounts below
    // from reaching the host, and a tmpfs over /etc/ssl/certs hides the real store.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    const std::string pem = zel::testing::read_file(pem_file);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    char hashed[32];
    // OpenSSL's hashed-directory lookup finds a CA by a file named with its subject hash as eight
    // hex digits, followed by ".0".
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    // Both the bundle file and the hashed directory entry hold the test certificate, so a libcurl
    // that reads either one trusts it.
    zel::testing::write_file("/etc/ssl/certs/ca-certificates.crt", pem);
    zel::testing::write_file(std::string("/etc/ssl/certs/") + hashed, pem);

    // A libcurl handle with default options reads the system store, which shows the altered store
    // really trusts the server.
    CURL* plain = curl_easy_init();
    curl_easy_setopt(plain, CURLOPT_URL, url);
    // The unary + turns the captureless lambda into a plain function pointer, the form a C
    // callback needs. It discards the body while reporting every byte as taken.
    curl_easy_setopt(
        plain, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    const CURLcode plain_result = curl_easy_perform(plain);
    curl_easy_cleanup(plain);
    // Otherwise the altered store does not work and the check below proves nothing.
    ASSERT_EQ(plain_result, CURLE_OK) << curl_easy_strerror(plain_result);

    auto http = HttpClient::with_launcher_settings();
    ASSERT_TRUE(http.has_value());
    NullSink sink;
    auto got = http->get(url, sink);
    ASSERT_FALSE(got.has_value());
    // request_error_text gives the same "error sending request for url (...)" text that fetches
    // report for a refused handshake.
    EXPECT_EQ(got.error().text, request_error_text(url));
}

// Runs the disabled child test in a new process of this binary, with the URL and PEM path in its
// environment. It then reads gtest's output to tell a pass, a skip and a failure apart.
TEST_F(TlsTest, SystemTrustStoreIsNotConsulted) {
    tls_server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    zel::testing::TempDir dir;
    zel::testing::write_file(dir / "cert.pem", identity_.certificate_pem);
    zel::testing::ProcessOptions options;
    options.set_env = {{"ZEL_TEST_STORE_URL", tls_server_.url("/version.json")},
                       {"ZEL_TEST_STORE_PEM", (dir / "cert.pem").string()}};
    options.timeout = std::chrono::seconds(60);
    const auto child = zel::testing::run_disabled_test(
        "SystemTrustStoreChild.DISABLED_RefusesWhatTheSystemTrusts", options);
    // A skip in the child, for lack of root or namespaces, becomes a skip here rather than a pass.
    if (child.out.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "needs a private mount namespace (root)";
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

// A redirect from https to http was followed, handing the rest of the
// transfer to anyone on the path. An http base URL stays usable for local
// servers, and https to https still redirects.
TEST_F(TlsTest, RedirectFromHttpsToHttpIsRefused) {
    server_.route("/plain.json", HttpResponse::text(VERSION_JSON));
    tls_server_.route("/secure.json", HttpResponse::text(VERSION_JSON));
    set_base(tls_server_.base_url());
    // This client trusts only the test certificate, so it can reach the TLS server.
    auto http = HttpClient::with_launcher_settings_trusting(bytes_of(identity_.certificate_pem));
    ASSERT_TRUE(http.has_value()) << http.error();

    // Each redirect code, pointing from https to the plain server, must be refused.
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        tls_server_.route("/version.json",
                          HttpResponse::redirect(server_.url("/plain.json"), status));
        auto fetched = fetch_version_manifest(*http, source());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_TRUE(fetched.error().starts_with(
            "Failed to fetch version.json: error following redirect for url ("))
            << fetched.error();
    }
    // The plain server never receiving a request shows that the downgrade was refused before it
    // was followed.
    EXPECT_TRUE(server_.requests().empty());

    tls_server_.route("/version.json", HttpResponse::redirect(tls_server_.url("/secure.json")));
    auto secure = fetch_version_manifest(*http, source());
    EXPECT_TRUE(secure.has_value()) << secure.error();

    // The other direction, an http base redirected to https, is allowed.
    server_.route("/version.json", HttpResponse::redirect(tls_server_.url("/secure.json")));
    set_base(server_.base_url());
    auto upgraded = fetch_version_manifest(*http, source());
    EXPECT_TRUE(upgraded.has_value()) << upgraded.error();
}

TEST_F(TlsTest, TrustedCertificateIsAccepted) {
    tls_server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    set_base(tls_server_.base_url());
    auto http = HttpClient::with_launcher_settings_trusting(bytes_of(identity_.certificate_pem));
    ASSERT_TRUE(http.has_value()) << http.error();
    auto fetched = fetch_version_manifest(*http, source());
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(tls_server_.requests().size(), 1u);

    // A certificate must also name the host it is used for.
    zel::testing::TlsIdentity other = zel::testing::make_self_signed_identity();
    // Another self-signed identity is a different certificate, so trusting it does not cover the
    // test server.
    auto wrong_roots = HttpClient::with_launcher_settings_trusting(bytes_of(other.certificate_pem));
    ASSERT_TRUE(wrong_roots.has_value());
    EXPECT_FALSE(fetch_version_manifest(*wrong_roots, source()).has_value());
}

// Roots that hold no certificate trust no TLS server, as an unreadable CA file
// would; plain http is not affected.
TEST_F(TlsTest, RootsWithoutACertificateTrustNoServer) {
    tls_server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    // A PEM header followed by text that is not base64 holds no certificate, just like the empty
    // roots.
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64\n";
    for (const std::string& roots : {std::string(), garbage}) {
        SCOPED_TRACE(roots);
        // Building succeeds even with no usable root, and the failure shows only at the first TLS
        // handshake.
        auto http = HttpClient::with_launcher_settings_trusting(bytes_of(roots));
        ASSERT_TRUE(http.has_value()) << http.error();
        set_base(tls_server_.base_url());
        auto secure = fetch_version_manifest(*http, source());
        ASSERT_FALSE(secure.has_value());
        EXPECT_EQ(secure.error(), "Failed to fetch version.json: error sending request for url (" +
                                      tls_server_.url("/version.json") + ")");
        set_base(server_.base_url());
        auto plain = fetch_version_manifest(*http, source());
        EXPECT_TRUE(plain.has_value()) << plain.error();
    }
    // No request reached the TLS server in either round.
    EXPECT_TRUE(tls_server_.requests().empty());
}

// A proxy reached over TLS is held to the same roots as a server: accepted
// when they hold its certificate, refused otherwise.
TEST_F(TlsTest, HttpsProxyCertificateIsCheckedAgainstTheSameRoots) {
    tls_server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    // An origin that refuses connections: only the proxy can answer.
    const std::string origin = "http://127.0.0.1:" + std::to_string(zel::testing::closed_port());
    set_base(origin);
    // The proxy URL is https, so the client must verify the proxy's certificate before sending the
    // http request through it.
    ScopedEnv proxy_env("http_proxy", tls_server_.base_url());

    auto http = HttpClient::with_launcher_settings_trusting(bytes_of(identity_.certificate_pem));
    ASSERT_TRUE(http.has_value()) << http.error();
    auto fetched = fetch_version_manifest(*http, source());
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    const auto requests = tls_server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, origin + "/version.json");

    zel::testing::TlsIdentity other = zel::testing::make_self_signed_identity();
    auto wrong_roots = HttpClient::with_launcher_settings_trusting(bytes_of(other.certificate_pem));
    ASSERT_TRUE(wrong_roots.has_value());
    EXPECT_FALSE(fetch_version_manifest(*wrong_roots, source()).has_value());
    // Still one request, because the client with the wrong roots was refused at the proxy's
    // handshake.
    EXPECT_EQ(tls_server_.requests().size(), 1u);
}

// Parses the launcher's built-in PEM bundle and counts the entries that carry a certificate. More
// than 50 shows it holds a full set of roots.
TEST(BuiltInRootsTest, BundleHoldsTheSystemRootCertificates) {
    BIO* bio =
        BIO_new_mem_buf(assets::CA_BUNDLE.data(), static_cast<int>(assets::CA_BUNDLE.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(infos, nullptr);
    int certificates = 0;
    // PEM_X509_INFO_read_bio also yields entries for keys or CRLs, so only entries with x509 set
    // are counted.
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr)
            ++certificates;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    EXPECT_GT(certificates, 50);
}

// Factories that always fail with a fixed message, to drive create_update_client down its fallback
// path.
Result<HttpClient> broken_launcher_settings() {
    return fail("CURLOPT_PROTOCOLS_STR: unsupported");
}
Result<HttpClient> broken_default_settings() {
    return fail("curl_easy_init failed");
}

TEST_F(ClientTest, ClientFallsBackToDefaultsThenFails) {
    server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    // The first factory fails, so create_update_client builds the client from the second, and that
    // client must still fetch.
    auto fallback =
        create_update_client(&broken_launcher_settings, &HttpClient::with_default_settings);
    ASSERT_TRUE(fallback.has_value()) << fallback.error();
    EXPECT_TRUE(fetch_version_manifest(*fallback, source()).has_value());

    // When both factories fail, the error carries both messages, so neither cause is lost.
    auto none = create_update_client(&broken_launcher_settings, &broken_default_settings);
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find("CURLOPT_PROTOCOLS_STR: unsupported"), std::string::npos);
    EXPECT_NE(none.error().find("curl_easy_init failed"), std::string::npos);

    // With no arguments, create_update_client uses its own factories, which must work on this
    // machine.
    auto real = create_update_client();
    ASSERT_TRUE(real.has_value()) << real.error();
    EXPECT_TRUE(fetch_version_manifest(*real, source()).has_value());
}

// `text` compressed as a zlib stream of `window_bits`: 15 + 16 gzip, 15 the
// zlib format, -15 raw deflate.
std::string compressed(const std::string& text, int window_bits) {
    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the largest possible output for this input, and 64 more bytes of slack
    // let a single Z_FINISH call write everything.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // One Z_FINISH call must end the stream, because the buffer holds the whole output.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A text response with a Content-Encoding header added. The body is sent exactly as given, so the
// header may name a coding the body does not use.
HttpResponse encoded(const std::string& body, const std::string& coding) {
    HttpResponse response = HttpResponse::text(body);
    response.headers.emplace_back("Content-Encoding", coding);
    return response;
}

// A server or CDN that gzip-encodes the manifests unasked broke every start
// ("error decoding response body"). What arrives is decoded, and the request
// still says nothing about encodings.
TEST_F(ClientTest, Fault8_ManifestEncodedUnaskedIsDecoded) {
    // A gzip stream sent in 5-byte chunks, so the decoder gets the header and the compressed data
    // in pieces.
    HttpResponse chunked = encoded(compressed(VERSION_JSON, 15 + 16), "gzip");
    chunked.framing = HttpResponse::Framing::Chunked;
    chunked.chunk_size = 5;
    // gzip, X-GZIP in upper case, zlib-wrapped deflate, raw deflate and identity must all give the
    // same manifest.
    const std::pair<const char*, HttpResponse> cases[] = {
        {"gzip", encoded(compressed(VERSION_JSON, 15 + 16), "gzip")},
        {"gzip, chunked in small pieces", chunked},
        {"x-gzip, upper case", encoded(compressed(VERSION_JSON, 15 + 16), "X-GZIP")},
        {"deflate", encoded(compressed(VERSION_JSON, 15), "deflate")},
        {"deflate without its zlib wrapper", encoded(compressed(VERSION_JSON, -15), "deflate")},
        {"identity", encoded(VERSION_JSON, "identity")},
    };
    HttpClient http = client();
    for (const auto& [what, response] : cases) {
        SCOPED_TRACE(what);
        server_.clear_requests();
        server_.route("/version.json", response);
        auto fetched = fetch_version_manifest(http, source());
        ASSERT_TRUE(fetched.has_value()) << fetched.error();
        EXPECT_EQ(fetched->version, "2026.1.0");
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The server sees neither Accept-Encoding nor TE, so the client decodes what arrives
        // without asking for any coding.
        EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
        EXPECT_EQ(requests[0].header("TE"), std::nullopt);
    }
}

// The manifest cap applies to the decoded text, and decoding stops there: a
// small body that expands without end (a "gzip bomb") is refused, having
// held no more than the cap. Broken or unknown codings are parse failures.
TEST_F(ClientTest, Fault8_EncodedManifestsThatCannotBeReadAreParseFailures) {
    // The cap counts decoded bytes. A gzip of exactly 8 MiB of text is accepted, and one byte more
    // is refused, although both compress to very little.
    const std::size_t cap = 8 << 20;
    const std::string gzip = compressed(VERSION_JSON, 15 + 16);
    const std::string padded = VERSION_JSON + std::string(cap - VERSION_JSON.size(), ' ');
    // A gzip stream missing its last 6 bytes, one with bytes after its end, plain text labelled
    // gzip, a br label and a stacked "gzip, gzip" are all decoding errors.
    const std::pair<HttpResponse, const char*> cases[] = {
        {encoded(compressed(padded, 15 + 16), "gzip"), nullptr},
        {encoded(compressed(padded + " ", 15 + 16), "gzip"),
         "Failed to parse version.json: request or response body error"},
        {encoded(gzip.substr(0, gzip.size() - 6), "gzip"),
         "Failed to parse version.json: error decoding response body"},
        {encoded(gzip + "trailing", "gzip"),
         "Failed to parse version.json: error decoding response body"},
        {encoded(VERSION_JSON, "gzip"),
         "Failed to parse version.json: error decoding response body"},
        {encoded(gzip, "br"), "Failed to parse version.json: error decoding response body"},
        {encoded(gzip, "gzip, gzip"), "Failed to parse version.json: error decoding response body"},
    };
    HttpClient http = client();
    int i = 0;
    for (const auto& [response, message] : cases) {
        SCOPED_TRACE(i++);
        server_.route("/version.json", response);
        expect_version_fetch(http, message);
    }

    // 128 MiB of zeros in 128 KiB: refused at the limit, the text never beyond it.
    std::string bomb;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // Each of the 128 rounds feeds the same 1 MiB of zeros, so the decoded text is 128 MiB in
        // all.
        const std::string zeros(1 << 20, '\0');
        // A 64 KiB output buffer, appended to bomb after each deflate call.
        std::string out(64 << 10, '\0');
        for (int block = 0; block < 128; ++block) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = static_cast<uInt>(zeros.size());
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                // Z_FINISH only on the last block. The loop repeats while deflate fills the whole
                // buffer, since more output may then be pending.
                deflate(&z, block == 127 ? Z_FINISH : Z_NO_FLUSH);
                bomb.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    // The bomb stays under 256 KiB, so its compressed size says nothing of the 128 MiB it expands
    // to.
    ASSERT_LT(bomb.size(), 256u << 10);
    // Drives the sink directly, without the network, with a 64 KiB cap, to see how much text it
    // ends up holding.
    net::TextSink sink(64 << 10);
    // The header is given first, so the sink decodes the body as gzip.
    sink.on_header("Content-Encoding", "gzip");
    // bomb.size() is the announced length, far below the cap, so the head is accepted.
    ASSERT_TRUE(sink.on_head(200, bomb.size()).has_value());
    auto taken = sink.on_body(bytes_of(bomb));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "request or response body error");
    // The held text never passes the cap, which shows decoding stopped at the limit instead of
    // expanding the rest.
    EXPECT_LE(sink.text().size(), 64u << 10);
}

// A body cut off mid-way keeps the fixed text; the transport's reason comes
// with it for the log.
TEST_F(ClientTest, Fault9_BodyCutOffNamesItsCause) {
    HttpResponse cut = HttpResponse::text(VERSION_JSON);
    cut.cut_after = 20;
    server_.route("/version.json", cut);
    HttpClient http = client();
    net::TextSink sink(1 << 20);
    auto got = http.get(server_.url("/version.json"), sink);
    ASSERT_FALSE(got.has_value());
    // Body is the kind for a failure while the body arrives. The fixed text for the user is kept
    // apart from libcurl's own reason, which goes in cause.
    EXPECT_EQ(got.error().kind, HttpError::Kind::Body);
    EXPECT_EQ(got.error().text, "request or response body error");
    EXPECT_TRUE(got.error().cause.starts_with("transfer closed with ")) << got.error().cause;
    // last_failure_cause holds the cause of the client's latest request, here the same text.
    EXPECT_EQ(http.last_failure_cause(), got.error().cause);

    // A later request that succeeds leaves no cause behind.
    server_.route("/version.json", HttpResponse::text(VERSION_JSON));
    EXPECT_TRUE(fetch_version_manifest(http, source()).has_value());
    // The cause is empty after a success, so each request resets it.
    EXPECT_EQ(http.last_failure_cause(), "");
}

// A TLS failure said only "error sending request for url (...)": support could
// not tell a proxy that inspects TLS from a dead server. The text stays; the
// TLS library's verdict comes with it.
TEST_F(ClientTest, Fault11_RefusedCertificateNamesTheReason) {
    const zel::testing::TlsIdentity valid = zel::testing::make_self_signed_identity();
    // The two negative offsets, a week and a day back in seconds, put the whole validity period in
    // the past.
    const zel::testing::TlsIdentity expired =
        zel::testing::make_self_signed_identity(-7 * 24 * 3600, -24 * 3600);
    // Each case pairs the certificate served with the one trusted, and gives the cause reported
    // for that pair.
    struct Case {
        const char* what;
        const zel::testing::TlsIdentity& served;
        const zel::testing::TlsIdentity& trusted;
        const char* cause;
    } cases[] = {
        {"expired", expired, expired, "SSL certificate problem: certificate has expired"},
        {"untrusted", valid, expired, "SSL certificate problem: self-signed certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A server for each case, built from the served identity and gone at the end of the round.
        HttpTestServer tls(c.served);
        tls.route("/version.json", HttpResponse::text(VERSION_JSON));
        set_base(tls.base_url());
        auto http =
            HttpClient::with_launcher_settings_trusting(bytes_of(c.trusted.certificate_pem));
        ASSERT_TRUE(http.has_value()) << http.error();
        auto fetched = fetch_version_manifest(*http, source());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error(), "Failed to fetch version.json: error sending request for url (" +
                                       tls.url("/version.json") + ")");
        // The user's text stays the generic request error, while the TLS verdict is kept as the
        // cause.
        EXPECT_EQ(http->last_failure_cause(), c.cause);
        // cause_text puts "Cause: " in front of the cause for the log.
        EXPECT_EQ(net::cause_text(http->last_failure_cause()), std::string("Cause: ") + c.cause);
    }
}

}  // namespace
}  // namespace zel::version_check
