// Verified downloads against a real server on loopback: what lands on disk,
// the progress reports, and each failure of the table with what it leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/sha256.h"
#include "downloader/downloader.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace zel::downloader {
namespace {

namespace fs = std::filesystem;
using net::HttpClient;
using zel::testing::HttpResponse;
using zel::testing::HttpTestServer;
using zel::testing::ServedFile;
using zel::testing::TempDir;

// Expected digest for a body with no bytes: DigestDecidesExactly succeeds with it on /empty.bin,
// and other tests pass it where no served body can match.
const std::string EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Deterministic body: the same size and seed always give the same bytes, so bodies of equal length
// differ only by seed. Each char takes one mt19937 output cut down to a char, so any byte value,
// zero included, can appear.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// One progress report: bytes held so far and the total the downloader reports, which is zero when
// the response announces no length.
struct Call {
    std::uint64_t received;
    std::uint64_t total;
};

// Members are built in declaration order, so proxy_free_ exists before the server and long before
// SetUp builds the client. Each test gets its own loopback server, temp directory and client.
class DownloaderTest : public ::testing::Test {
  protected:
    // A failed ASSERT in SetUp stops the test before its body runs, and the client's error text
    // goes into the failure message.
    void SetUp() override {
        auto made = HttpClient::with_launcher_settings();
        ASSERT_TRUE(made.has_value()) << made.error();
        client_ = std::make_unique<HttpClient>(std::move(*made));
    }

    // Waits between attempts are recorded, not slept.
    Status download(const std::string& path, const fs::path& target, std::string_view digest) {
        // Both vectors are emptied on every call, so after leave_part's own download a test sees
        // only the reports of its next call.
        calls_.clear();
        waits_.clear();
        // The progress lambda records every report; the wait lambda records each pause in whole
        // seconds instead of sleeping, so the retry tests run at once and can compare the exact
        // pauses.
        return download_file(
            *client_, server_.url(path), target, digest,
            [this](std::uint64_t received, std::uint64_t total) {
                calls_.push_back({received, total});
            },
            [this](std::chrono::seconds pause) { waits_.push_back(pause.count()); });
    }

    // Leaves the first `bytes` of `file` at `target` as a failed download
    // would: the server cuts the first response there and answers 404 from
    // then on. Afterwards the route serves `file` whole again.
    void leave_part(const std::shared_ptr<ServedFile>& file, std::size_t bytes,
                    const fs::path& target, std::string_view digest) {
        // The first response breaks off after `bytes` bytes. Every later request gets a 404, which
        // is final, so the downloader stops without restarting and leaves the part in place.
        file->set_cut_every(bytes);
        // The counter lives in a shared_ptr so every copy of the route lambda counts the same
        // requests.
        auto served = std::make_shared<int>(0);
        server_.route("/file.bin", [file, served](const zel::testing::HttpRequestRecord& r) {
            return (*served)++ == 0 ? file->respond(r) : HttpResponse::status_only(404);
        });
        auto done = download("/file.bin", target, digest);
        // These checks pin the state a later call resumes from: a file of exactly `bytes` bytes
        // and a resume record beside it.
        ASSERT_FALSE(done.has_value());
        ASSERT_EQ(done.error(), "Download returned HTTP 404 Not Found");
        ASSERT_EQ(fs::file_size(target), bytes);
        ASSERT_TRUE(fs::exists(record_of(target)));
        // The route goes back to the whole file. The requests are cleared so counts start at the
        // next download, but file->sent() still holds the cut response.
        file->set_cut_every(0);
        server_.route("/file.bin", zel::testing::serve_file(file));
        server_.clear_requests();
    }

    // The record path is the target's whole name plus ".resume", e.g. dir/file.bin gives
    // dir/file.bin.resume; += on a path appends without a separator.
    static fs::path record_of(const fs::path& target) {
        fs::path record = target;
        record += ".resume";
        return record;
    }

    zel::testing::ProxyFreeEnv proxy_free_;
    HttpTestServer server_;
    TempDir dir_;
    std::unique_ptr<HttpClient> client_;
    // Progress reports of the latest download() call, in arrival order.
    std::vector<Call> calls_;
    // Requested pauses of the latest download() call, in seconds, in order.
    std::vector<long> waits_;
};

TEST_F(DownloaderTest, WritesTheBodyAndReportsEveryChunk) {
    // The extra 17 bytes keep the size off any power-of-two boundary, so a last short piece is
    // covered.
    const std::string body = random_bytes(3 * 1024 * 1024 + 17);
    server_.route("/files/jre.tgz", HttpResponse::text(body));
    // Neither temp nor nested exists yet, so the download must create both parent directories.
    const fs::path target = dir_ / "temp" / "nested" / "jre.tgz";
    const auto caller = std::this_thread::get_id();
    std::vector<std::uintmax_t> size_on_disk;

    auto done = download_file(*client_, server_.url("/files/jre.tgz"), target, sha256_hex(body),
                              [&](std::uint64_t received, std::uint64_t total) {
                                  EXPECT_EQ(std::this_thread::get_id(), caller);
                                  calls_.push_back({received, total});
                                  // The size on disk is taken at each report; file_size would
                                  // throw if the file did not exist yet, so the file must exist by
                                  // the first report.
                                  size_on_disk.push_back(fs::file_size(target));
                              });
    ASSERT_TRUE(done.has_value()) << done.error();
    // EXPECT_TRUE on == keeps a mismatch from printing megabytes of body.
    EXPECT_TRUE(zel::testing::read_file(target) == body);

    // More than one report shows progress comes per piece, not once at the end.
    ASSERT_GT(calls_.size(), 1u);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        EXPECT_EQ(calls_[i].total, body.size());
        EXPECT_GT(calls_[i].received, previous);
        // The file grows as the body arrives: writes trail by at most a
        // bounded buffer, never by the whole body.
        EXPECT_LE(size_on_disk[i], calls_[i].received);
        // Written bytes may trail received bytes, but by less than 2 MiB at every report.
        EXPECT_LT(calls_[i].received - size_on_disk[i], 2u * 1024 * 1024);
        previous = calls_[i].received;
    }
    EXPECT_EQ(calls_.back().received, body.size());
}

TEST_F(DownloaderTest, WithoutContentLengthTotalIsZero) {
    // Neither response sends Content-Length. With 100'000-byte chunks the 2'097'157-byte body goes
    // out as 20 full chunks and one of 97'157 bytes.
    const std::string body = random_bytes(2 * 1024 * 1024 + 5);
    HttpResponse chunked = HttpResponse::text(body);
    chunked.framing = HttpResponse::Framing::Chunked;
    chunked.chunk_size = 100'000;
    HttpResponse close_delimited = HttpResponse::text(body);
    close_delimited.framing = HttpResponse::Framing::CloseDelimited;

    // Both framings write to the same target, so the second run replaces the first run's file.
    for (const auto& response : {chunked, close_delimited}) {
        server_.route("/file.bin", response);
        const fs::path target = dir_ / "file.bin";
        auto done = download("/file.bin", target, sha256_hex(body));
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_TRUE(zel::testing::read_file(target) == body);
        ASSERT_GT(calls_.size(), 1u);
        std::uint64_t previous = 0;
        for (const Call& call : calls_) {
            // Without an announced length every report's total is zero, while received still rises
            // to the full size.
            EXPECT_EQ(call.total, 0u);
            EXPECT_GT(call.received, previous);
            previous = call.received;
        }
        EXPECT_EQ(calls_.back().received, body.size());
    }
}

TEST_F(DownloaderTest, FailureStatusCreatesNoFile) {
    // Each status from 300 up fails with the status and its reason phrase; 599 has no standard
    // phrase, so the message carries the placeholder shown.
    const std::pair<int, const char*> cases[] = {
        {300, "Download returned HTTP 300 Multiple Choices"},
        {404, "Download returned HTTP 404 Not Found"},
        {500, "Download returned HTTP 500 Internal Server Error"},
        {599, "Download returned HTTP 599 <unknown status code>"},
    };
    const std::string body = "content";
    for (const auto& [status, message] : cases) {
        SCOPED_TRACE(status);
        server_.route("/file.bin", HttpResponse::text(body, status));
        const fs::path target = dir_ / "file.bin";
        auto done = download("/file.bin", target, sha256_hex(body));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), message);
        // A failing status leaves no file and sends no progress, so the file is opened only after
        // a good status.
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(calls_.empty());
    }
    // 299 is still a success.
    server_.route("/file.bin", HttpResponse::text(body, 299));
    // Passing an upper success status, the loop's target is created here for the first time.
    auto done = download("/file.bin", dir_ / "file.bin", sha256_hex(body));
    EXPECT_TRUE(done.has_value()) << done.error();
}

TEST_F(DownloaderTest, BodyCutOffIsAStreamErrorAndKeepsThePart) {
    const std::string body = random_bytes(1024 * 1024);
    HttpResponse cut = HttpResponse::text(body);
    // The body breaks off at 300'000 of its 1 MiB, once with Content-Length and once with chunked
    // framing.
    cut.cut_after = 300'000;
    HttpResponse cut_chunked = cut;
    cut_chunked.framing = HttpResponse::Framing::Chunked;

    for (const auto& response : {cut, cut_chunked}) {
        server_.route("/file.bin", response);
        const fs::path target = dir_ / "file.bin";
        // Cleared per iteration so the request count covers only this framing.
        server_.clear_requests();
        auto done = download("/file.bin", target, sha256_hex(body));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "Download stream error: request or response body error");
        // Without a validator nothing can be resumed: each attempt starts
        // again and brings nothing new, so the fourth in a row ends it.
        EXPECT_EQ(server_.requests().size(), 4u);
        // The pauses double between attempts: three pauses of 1, 2 and 4 s for four requests.
        EXPECT_EQ(waits_, (std::vector<long>{1, 2, 4}));
        // What arrived stays; only a digest mismatch removes the file.
        ASSERT_TRUE(fs::exists(target));
        const std::string kept = zel::testing::read_file(target);
        EXPECT_EQ(kept.size(), 300'000u);
        // The kept bytes are exactly the first 300'000 of the body.
        EXPECT_TRUE(kept == body.substr(0, 300'000));
    }
}

// The expected digest is compared as an exact string: case, a trailing newline or an empty value
// each make it fail, even when the body is right.
TEST_F(DownloaderTest, DigestDecidesExactly) {
    const std::string body = "launcher executable bytes";
    const std::string digest = sha256_hex(body);
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    server_.route("/file.bin", HttpResponse::text(body));
    server_.route("/empty.bin", HttpResponse::text(""));

    // expected is passed to the download, ok says whether it must succeed, computed is the digest
    // the mismatch message must report.
    struct Case {
        const char* name;
        const char* path;
        std::string expected;
        bool ok;
        std::string computed;
    };
    const Case cases[] = {
        {"matching digest", "/file.bin", digest, true, digest},
        {"uppercase digest", "/file.bin", upper, false, digest},
        {"digest with a trailing newline", "/file.bin", digest + "\n", false, digest},
        {"empty expected digest", "/file.bin", "", false, digest},
        {"empty body, digest of empty input", "/empty.bin", EMPTY_DIGEST, true, EMPTY_DIGEST},
        {"empty body, other digest", "/empty.bin", digest, false, EMPTY_DIGEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "file.bin";
        auto done = download(c.path, target, c.expected);
        if (c.ok) {
            ASSERT_TRUE(done.has_value()) << done.error();
            EXPECT_EQ(zel::testing::read_file(target),
                      c.path == std::string("/empty.bin") ? "" : body);
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(),
                      "SHA256 mismatch: expected " + c.expected + ", got " + c.computed);
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST_F(DownloaderTest, ExistingTargetIsReplaced) {
    // A 3-byte body over a 100'000-byte file: the result must be truncated to exactly 3 bytes.
    const std::string body = "new";
    server_.route("/file.bin", HttpResponse::text(body));
    const fs::path target = dir_ / "file.bin";
    // A longer leftover of an earlier failed attempt must not shine through.
    zel::testing::write_file(target, random_bytes(100'000));
    auto done = download("/file.bin", target, sha256_hex(body));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(zel::testing::read_file(target), body);
}

TEST_F(DownloaderTest, FileIsCreatedWithModeSixSixSixBeforeUmask) {
    const std::string body = "x";
    server_.route("/file.bin", HttpResponse::text(body));
    // The download creates files with mode 0666 masked by the umask: 0022 gives 0644, 0 gives
    // 0666, 0077 gives 0600.
    for (const auto& [mask, mode] :
         {std::pair{0022, 0644}, std::pair{0, 0666}, std::pair{0077, 0600}}) {
        // The umask is process-wide; it is restored right after the call and before any ASSERT can
        // return early, so later tests see the old mask.
        const mode_t old = ::umask(static_cast<mode_t>(mask));
        // Each mode gets its own file name, so every case creates its file anew.
        const fs::path target = dir_ / ("file-" + std::to_string(mode));
        auto done = download("/file.bin", target, sha256_hex(body));
        ::umask(old);
        ASSERT_TRUE(done.has_value()) << done.error();
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Masking with 0777 drops the file type bits; on failure the mask prints in octal.
        EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode)) << std::oct << mask;
    }
}

TEST_F(DownloaderTest, ParentThatIsAFileFailsBeforeAnyRequest) {
    server_.route("/file.bin", HttpResponse::text("x"));
    // Invalid UTF-8 in the name shows as U+FFFD in the message.
    const fs::path blocker = dir_ / "te\xffmp";
    // A regular file stands where a directory is needed, so creating blocker/sub fails with
    // ENOTDIR.
    zel::testing::write_file(blocker, "I am a file");
    auto done = download("/file.bin", blocker / "sub" / "file.bin", sha256_hex("x"));
    ASSERT_FALSE(done.has_value());
    // The message names the first directory that could not be made, sub, not the full target path.
    const std::string shown = (dir_.path() / "te\xEF\xBF\xBDmp" / "sub").string();
    EXPECT_EQ(done.error(), "Cannot create directory " + shown + ": Not a directory (os error 20)");
    // Directories are created before any request, so the server sees none.
    EXPECT_TRUE(server_.requests().empty());
    // The blocking file is left as it was.
    EXPECT_EQ(zel::testing::read_file(blocker), "I am a file");
}

TEST_F(DownloaderTest, TargetThatCannotBeCreated) {
    server_.route("/file.bin", HttpResponse::text("x"));
    const fs::path target = dir_ / "is-a-dir";
    // The target path is an existing directory, so opening it as a file fails with EISDIR.
    fs::create_directory(target);
    auto done = download("/file.bin", target, sha256_hex("x"));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(),
              "Cannot create file " + target.string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(target));
    // The request was sent once and not repeated, so the file is opened after the response starts
    // and this failure is final.
    EXPECT_EQ(server_.requested_paths(), std::vector<std::string>{"/file.bin"});
}

TEST_F(DownloaderTest, FullDiskIsAWriteOrFlushError) {
    // Writes run behind the receiving: a failed write shows with a later
    // piece of the body, or with the flush at the end for a short body.
    const std::pair<std::size_t, const char*> cases[] = {
        {4 * 1024 * 1024, "Write error: No space left on device (os error 28)"},
        {1000, "Flush error: No space left on device (os error 28)"},
    };
    for (const auto& [size, message] : cases) {
        SCOPED_TRACE(size);
        const std::string body = random_bytes(size);
        server_.route("/file.bin", HttpResponse::text(body));
        // The link keeps /dev/full itself out of reach of any removal.
        const fs::path target = dir_ / "full";
        // Removes the previous iteration's link, not the device it points to.
        fs::remove(target);
        fs::create_symlink("/dev/full", target);
        auto done = download("/file.bin", target, sha256_hex(body));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), message);
        // The failure leaves the link itself in place.
        EXPECT_TRUE(fs::is_symlink(target));
    }
}

// The other half of FreeSpaceStopsADownloadAndRemovesThePart, run by it in a
// fresh process of this binary: a 16 MiB file system of its own in a private
// mount namespace, so the test fills no real disk. Its reserve is 5 % of
// 16 MiB, below 256 MiB.
TEST_F(DownloaderTest, DISABLED_FreeSpaceChild) {
    const fs::path small = dir_ / "small";
    // A 16 MiB tmpfs at `small`; the parent test reads the SKIPPED marker when this cannot be
    // mounted.
    const auto tmpfs = zel::testing::PrivateTmpfs::mount(small, "size=16m");
    if (!tmpfs) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    // A server that announces far more than the manifest's size and keeps
    // sending: the download stops before the disk is full, and the part goes.
    const std::string endless = random_bytes(24 * 1024 * 1024);
    server_.route("/endless.bin", HttpResponse::text(endless));
    const fs::path target = small / "temp" / "jre.tgz";
    auto done = download("/endless.bin", target, sha256_hex(endless));
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("Not enough disk space: "));
    // The reserve in the message is 5 % of 16 MiB: 16 × 0.05 = 0.8 MiB.
    EXPECT_TRUE(done.error().ends_with(" free on the file system of " + (small / "temp").string() +
                                       ", and 0.8 MiB must stay free"))
        << done.error();
    EXPECT_FALSE(fs::exists(target));
    ASSERT_FALSE(calls_.empty());
    // More than 8 MiB (8 << 20 bytes) arrived before the download stopped, so it ran well into the
    // body before free space ended it.
    EXPECT_GT(calls_.back().received, 8u << 20);

    // The space is back, and a file that leaves the reserve free still fits:
    // only free space stops a download, never its announced size.
    const std::string fits = random_bytes(12 * 1024 * 1024, 3);
    server_.route("/fits.bin", HttpResponse::text(fits));
    done = download("/fits.bin", target, sha256_hex(fits));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(fs::file_size(target), fits.size());
}

// Nothing stopped a download before the disk was full, and the part stayed.
TEST_F(DownloaderTest, FreeSpaceStopsADownloadAndRemovesThePart) {
    // The child mounts and fills a file system, so it gets up to 120 s before it is stopped.
    zel::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto child =
        zel::testing::run_disabled_test("DownloaderTest.DISABLED_FreeSpaceChild", options);
    // The child skips when it cannot mount; the parent then skips too instead of failing.
    if (child.out.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "needs a private mount namespace (root)";
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    // Besides the exit code, gtest's summary must report exactly one passed test, so the child
    // really ran and did not skip.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

// A download that broke off started from zero on the next run, and failed
// on every run when the link was too slow for the 600 s limit.
TEST_F(DownloaderTest, CutsAreResumedWithinOneCallSendingEveryByteOnce) {
    // 12 MiB + 5 bytes cut every 2 MiB: six full 2 MiB pieces and a last 5-byte piece, hence seven
    // responses.
    const std::string body = random_bytes(12 * 1024 * 1024 + 5);
    auto file = std::make_shared<ServedFile>(body);
    file->set_cut_every(2 * 1024 * 1024);
    server_.route("/file.bin", zel::testing::serve_file(file));
    const fs::path target = dir_ / "file.bin";

    auto done = download("/file.bin", target, sha256_hex(body));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(zel::testing::read_file(target) == body);
    EXPECT_FALSE(fs::exists(record_of(target)));

    const auto sent = file->sent();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0].first, 0u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        // Each response starts where the previous one ended, and every one after the first is a
        // 206.
        EXPECT_EQ(sent[i].first, sent[i - 1].end) << i;
        EXPECT_EQ(sent[i].status, 206) << i;
    }
    // The bytes sent add up to exactly the body size, so no byte went out twice.
    EXPECT_EQ(file->bytes_sent(), body.size());
    // Each attempt brought new data, so none waited.
    EXPECT_TRUE(waits_.empty());

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_FALSE(requests[0].header("Range").has_value());
    // The second request resumes at 2 MiB (2'097'152) and carries the file's validator in
    // If-Range, so a changed file would answer with a whole body.
    EXPECT_EQ(requests[1].header("Range"), "bytes=2097152-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"1\"");

    // The progress continues from the bytes held and never goes back.
    ASSERT_FALSE(calls_.empty());
    for (std::size_t i = 1; i < calls_.size(); ++i)
        ASSERT_GE(calls_[i].received, calls_[i - 1].received) << i;
    EXPECT_EQ(calls_.back().received, body.size());
    // The total stays the whole size on 206 responses, not the bytes left.
    EXPECT_EQ(calls_.back().total, body.size());
}

TEST_F(DownloaderTest, KeptPartIsContinuedByTheNextCall) {
    const std::string body = random_bytes(3 * 1024 * 1024);
    auto file = std::make_shared<ServedFile>(body);
    const fs::path target = dir_ / "file.bin";
    // leave_part keeps the first 1 MiB and a record, as an earlier failed call would.
    leave_part(file, 1024 * 1024, target, sha256_hex(body));

    auto done = download("/file.bin", target, sha256_hex(body));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(zel::testing::read_file(target) == body);
    EXPECT_FALSE(fs::exists(record_of(target)));
    const auto requests = server_.requests();
    // One request with a Range from 1'048'576 finishes the file: the part is trusted and not
    // fetched again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1048576-");
    EXPECT_EQ(requests[0].header("If-Range"), "\"1\"");
    // 1 MiB sent by the call that left the part plus 2 MiB now makes the body size once.
    EXPECT_EQ(file->bytes_sent(), body.size());
    ASSERT_FALSE(calls_.empty());
    // The first report already counts the held 1 MiB, and its total is the full size.
    EXPECT_GT(calls_.front().received, 1024u * 1024u);
    EXPECT_EQ(calls_.front().total, body.size());
}

// Anything but a 206 that continues exactly where the part ends starts the
// file again from zero, and the download still ends with the right bytes.
TEST_F(DownloaderTest, AnswersThatDoNotContinueThePartStartFromZero) {
    const std::string old_body = random_bytes(3 * 1024 * 1024, 1);
    const std::string new_body = random_bytes(3 * 1024 * 1024, 2);
    const std::string short_body = random_bytes(512 * 1024, 3);
    struct Case {
        const char* name;
        std::string served;    // while the part is left
        std::string expected;  // what the download must end with
        std::function<void(ServedFile&)> then;
        std::vector<int> statuses;  // of the responses after the part was left
    };
    // Server ignores Range: a 200 with the whole body. New validator: If-Range fails, so a 200.
    // Shorter file with the same validator: the range is past its end, a 416, then a full 200.
    const Case cases[] = {
        {"server ignores Range",
         new_body,
         new_body,
         [](ServedFile& f) { f.set_ignore_range(true); },
         {200}},
        {"file replaced with a new validator",
         old_body,
         new_body,
         [&](ServedFile& f) { f.replace(new_body, "\"2\""); },
         {200}},
        {"file now shorter than the part (416)",
         new_body,
         short_body,
         [&](ServedFile& f) { f.replace(short_body, "\"1\""); },
         {416, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "file.bin";
        // A fresh ServedFile per case, so sent() holds only this case's responses.
        auto file = std::make_shared<ServedFile>(c.served);
        // The part is left under the digest of the expected body; a part kept for another digest
        // would be removed before any request.
        leave_part(file, 1024 * 1024, target, sha256_hex(c.expected));
        c.then(*file);
        auto done = download("/file.bin", target, sha256_hex(c.expected));
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_TRUE(zel::testing::read_file(target) == c.expected);
        std::vector<int> statuses;
        for (const auto& sent : file->sent())
            statuses.push_back(sent.status);
        statuses.erase(statuses.begin());  // the response that left the part
        EXPECT_EQ(statuses, c.statuses);
        // Starting again after a 416 or a 200 is not a retry and requests no pause.
        EXPECT_TRUE(waits_.empty());
    }

    // A 206 whose Content-Range starts elsewhere is not appended either.
    const fs::path target = dir_ / "file.bin";
    auto file = std::make_shared<ServedFile>(new_body);
    leave_part(file, 1024 * 1024, target, sha256_hex(new_body));
    // Ranged requests get a 206 whose Content-Range starts at byte 0, not at the part's end;
    // requests without Range get the real file.
    server_.route("/file.bin", [file](const zel::testing::HttpRequestRecord& r) {
        if (r.header("Range")) {
            HttpResponse wrong = HttpResponse::text("x", 206);
            wrong.headers = {{"Content-Range", "bytes 0-0/3145728"}, {"ETag", "\"1\""}};
            return wrong;
        }
        return file->respond(r);
    });
    auto done = download("/file.bin", target, sha256_hex(new_body));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(zel::testing::read_file(target) == new_body);
    // The misplaced 206 and one full request: the downloader starts from zero instead of
    // appending.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(DownloaderTest, SameValidatorWithOtherBytesFailsOnTheDigestAndRemovesThePart) {
    const std::string body = random_bytes(2 * 1024 * 1024, 1);
    const std::string other = random_bytes(2 * 1024 * 1024, 2);
    const fs::path target = dir_ / "file.bin";
    auto file = std::make_shared<ServedFile>(body);
    // The part holds 1 MiB of body; the server then keeps the same validator but serves other
    // bytes.
    leave_part(file, 1024 * 1024, target, sha256_hex(body));
    file->replace(other, "\"1\"");

    auto done = download("/file.bin", target, sha256_hex(body));
    ASSERT_FALSE(done.has_value());
    // The result is the kept first 1 MiB of body followed by the rest of other; its digest is the
    // one the error reports.
    const std::string spliced = body.substr(0, 1024 * 1024) + other.substr(1024 * 1024);
    EXPECT_EQ(done.error(),
              "SHA256 mismatch: expected " + sha256_hex(body) + ", got " + sha256_hex(spliced));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(record_of(target)));
    // A digest mismatch after a resume is final: no request from zero follows, and both the file
    // and its record are removed.
    EXPECT_EQ(server_.requests().size(), 1u);
}

// The record beside a part is read as strictly as every other record: one
// that is damaged, incomplete or ambiguous resumes nothing, and the file
// starts again from zero.
TEST_F(DownloaderTest, PartWithAnUnreadableRecordStartsFromZero) {
    const std::string body = random_bytes(2 * 1024 * 1024);
    const std::string digest = sha256_hex(body);
    struct Case {
        const char* name;
        std::function<std::string(const std::string& url)> record;
        bool resumed;
    };
    // The url and sha256 members without braces, shared by the cases.
    const auto fields = [&](const std::string& url) {
        return R"("url":")" + url + R"(","sha256":")" + digest + R"(")";
    };
    const Case cases[] = {
        {"the record as written",
         [&](const std::string& url) { return "{" + fields(url) + R"(,"validator":"\"1\""})"; },
         true},
        {"not JSON", [](const std::string&) { return std::string("url sha256 validator"); }, false},
        {"empty", [](const std::string&) { return std::string(); }, false},
        {"no validator", [&](const std::string& url) { return "{" + fields(url) + "}"; }, false},
        {"validator not a text",
         [&](const std::string& url) { return "{" + fields(url) + R"(,"validator":1})"; }, false},
        {"validator given twice",
         [&](const std::string& url) {
             return "{" + fields(url) + R"(,"validator":"\"1\"","validator":"\"1\""})";
         },
         false},
        {"a second value after the record",
         [&](const std::string& url) { return "{" + fields(url) + R"(,"validator":"\"1\""} {})"; },
         false},
        {"an array", [&](const std::string& url) { return "[{" + fields(url) + "}]"; }, false},
        {"longer than any record of ours (64 KiB)",
         [&](const std::string& url) {
             // Valid JSON padded with 64 KiB of spaces, over the size any record is read at.
             return "{" + fields(url) + R"(,"validator":"\"1\""})" + std::string(64 << 10, ' ');
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "file.bin";
        auto file = std::make_shared<ServedFile>(body);
        leave_part(file, 1024 * 1024, target, digest);
        // Overwrites the record leave_part kept with this case's text.
        zel::testing::write_file(record_of(target), c.record(server_.url("/file.bin")));

        auto done = download("/file.bin", target, digest);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_TRUE(zel::testing::read_file(target) == body);
        EXPECT_FALSE(fs::exists(record_of(target)));
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Range is sent only when the record was accepted.
        EXPECT_EQ(requests[0].header("Range").has_value(), c.resumed);
    }
}

// Parts kept for another digest only took room.
TEST_F(DownloaderTest, PartKeptForAnotherDigestIsRemovedBeforeTheRequest) {
    const std::string body = random_bytes(2 * 1024 * 1024);
    const fs::path target = dir_ / "file.bin";
    auto file = std::make_shared<ServedFile>(body);
    leave_part(file, 1024 * 1024, target, sha256_hex(body));
    // From now on only 404, so this call cannot succeed.
    server_.route("/file.bin", HttpResponse::status_only(404));

    // EMPTY_DIGEST is not the body's digest, so the kept part belongs to another download.
    auto done = download("/file.bin", target, EMPTY_DIGEST);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Download returned HTTP 404 Not Found");
    // Even though the request fails, the part and its record are gone, and the one request carried
    // no Range.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(record_of(target)));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Range").has_value());
}

TEST_F(DownloaderTest, WhatIsRetriedAndHowLongItWaits) {
    const std::string body = random_bytes(1000);
    struct Case {
        const char* name;
        // Request n gets responses[n], or the last one once the list runs out.
        std::vector<HttpResponse> responses;  // in order; the last one repeats
        std::size_t requests;
        std::vector<long> waits;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"404 is final",
         {HttpResponse::status_only(404)},
         1,
         {},
         "Download returned HTTP 404 Not Found"},
        {"403 is final",
         {HttpResponse::status_only(403)},
         1,
         {},
         "Download returned HTTP 403 Forbidden"},
        {"503 until the fourth attempt",
         {HttpResponse::status_only(503)},
         4,
         {1, 2, 4},
         "Download returned HTTP 503 Service Unavailable"},
        {"500 twice, then the file",
         {HttpResponse::status_only(500), HttpResponse::status_only(500), HttpResponse::text(body)},
         3,
         {1, 2},
         nullptr},
        {"cut off, then the file",
         {[&] {
              HttpResponse r = HttpResponse::text(body);
              r.cut_after = 100;
              return r;
          }(),
          HttpResponse::text(body)},
         2,
         {1},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto served = std::make_shared<std::size_t>(0);
        server_.route("/file.bin", [&c, served](const zel::testing::HttpRequestRecord&) {
            // std::min clamps the index: with three responses, requests 0, 1, 2, 3 get entries 0,
            // 1, 2, 2.
            return c.responses[std::min((*served)++, c.responses.size() - 1)];
        });
        server_.clear_requests();
        // Each case uses the same target; success cases replace whatever an earlier case left.
        auto done = download("/file.bin", dir_ / "file.bin", sha256_hex(body));
        EXPECT_EQ(server_.requests().size(), c.requests);
        EXPECT_EQ(waits_, c.waits);
        if (c.error == nullptr) {
            EXPECT_TRUE(done.has_value()) << done.error();
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(), c.error);
        }
    }
}

TEST_F(DownloaderTest, RequestFailures) {
    // Binding to port 0 on loopback lets the system pick a free port; after the socket is closed
    // nothing listens there, so a connection to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.zip";

    // A chain of 11 redirects; the error names /loop/10, where following was given up.
    server_.redirect_chain("/loop", 11, "/file.bin");
    struct Case {
        std::string url;
        std::string message;
        std::vector<long> waits;  // a refused connection is tried again, the others are final
    };
    const Case cases[] = {
        {refused,
         "Download request failed: error sending request for url (" + refused + ")",
         {1, 2, 4}},
        {"http://[::1/a.zip", "Download request failed: builder error", {}},
        {"a.zip", "Download request failed: builder error", {}},
        {server_.url("/loop"),
         "Download request failed: error following redirect for url (" + server_.url("/loop/10") +
             ")",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const fs::path target = dir_ / "a.zip";
        std::vector<long> waits;
        auto done =
            download_file(*client_, c.url, target, EMPTY_DIGEST, nullptr,
                          [&](std::chrono::seconds pause) { waits.push_back(pause.count()); });
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.message);
        EXPECT_EQ(waits, c.waits);
        // No case leaves a file at the target.
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(DownloaderTest, FollowsRedirectsAndReusesTheConnection) {
    const std::string body = random_bytes(100'000);
    server_.route("/real/file.bin", HttpResponse::text(body));
    // Two redirects before the file, so each download makes three requests.
    server_.redirect_chain("/file.bin", 2, "/real/file.bin");
    for (int i = 0; i < 3; ++i) {
        auto done = download("/file.bin", dir_ / "file.bin", sha256_hex(body));
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    // Three downloads of three requests each; all nine went over one accepted connection, so the
    // client keeps it across redirects and calls.
    EXPECT_EQ(server_.requests().size(), 9u);
    EXPECT_EQ(server_.connections_accepted(), 1u);
}

// The downloader's entries of one call, "<level> <text>" a line.
class DownloaderLog {
  public:
    // stream_ is declared before sink_, so it is already constructed when the sink gets it.
    DownloaderLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        // Each entry becomes its level name, a space and the message, as the tests compare.
        sink_->set_pattern("%l %v");
        logger_.sinks().push_back(sink_);
        // The earlier level is saved before info is set, so the destructor can restore it.
        level_ = logger_.level();
        logger_.set_level(spdlog::level::info);
    }
    ~DownloaderLog() {
        auto& sinks = logger_.sinks();
        // Only this sink is removed; other sinks of the logger stay.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_.set_level(level_);
    }
    std::vector<std::string> entries() {
        // Flushing first moves any buffered entries into the stream.
        logger_.flush();
        std::vector<std::string> out;
        std::istringstream lines(stream_.str());
        for (std::string line; std::getline(lines, line);)
            out.push_back(line);
        // The stream is emptied, so each call returns only entries logged since the previous one.
        stream_.str("");
        return out;
    }

  private:
    // Bound at construction to the downloader's logger; the class holds a reference and never owns
    // it.
    spdlog::logger& logger_ = log::target(log::DOWNLOADER);
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum level_ = spdlog::level::info;
};

// "Download stream error: request or response body error" told nothing of
// why the stream broke, and a retry or a resume did not say where it went on.
// The fixed text stays; the cause follows it on an entry of its own, and each
// retry and resume names its byte. One entry per event, none per block.
TEST_F(DownloaderTest, Fault9_CauseAndOffsetsOfABrokenDownloadAreLogged) {
    const std::string body = random_bytes(5 * 1024 * 1024);
    const std::string url = server_.url("/file.bin");
    const std::string stream_error = "Download stream error: request or response body error";
    DownloaderLog log;

    auto file = std::make_shared<ServedFile>(body);
    file->set_cut_every(2 * 1024 * 1024);
    server_.route("/file.bin", zel::testing::serve_file(file));
    // 5 MiB cut every 2 MiB breaks at 2 MiB and 4 MiB, so two retries, each logging a warning and
    // its cause: four entries.
    ASSERT_TRUE(download("/file.bin", dir_ / "cut.bin", sha256_hex(body)).has_value());
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 4u) << ::testing::PrintToString(entries);
    for (int i = 0; i < 2; ++i) {
        // The offsets are 2'097'152 and 4'194'304; the text has no pause because each attempt
        // brought new bytes.
        EXPECT_EQ(entries[2 * i], "warning Download of " + url + " failed at byte " +
                                      std::to_string((i + 1) * 2 * 1024 * 1024) +
                                      ", trying again: " + stream_error);
        EXPECT_TRUE(entries[2 * i + 1].starts_with("warning Cause: transfer closed with "))
            << entries[2 * i + 1];
    }

    // A part kept by an earlier call: one entry, with its offset.
    const fs::path kept = dir_ / "kept.bin";
    leave_part(file, 1024 * 1024, kept, sha256_hex(body));
    (void)log.entries();
    ASSERT_TRUE(download("/file.bin", kept, sha256_hex(body)).has_value());
    EXPECT_EQ(log.entries(), std::vector<std::string>{"info Download of " + url +
                                                      " continues the part kept by an earlier "
                                                      "run, from byte 1048576"});

    // Given up: the error the caller shows, then its cause.
    HttpResponse cut = HttpResponse::text(body);
    // Every attempt stops at byte 100 and brings nothing new, so the retries run out after four
    // requests.
    cut.cut_after = 100;
    server_.route("/file.bin", cut);
    auto failed = download("/file.bin", dir_ / "never.bin", sha256_hex(body));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), stream_error);
    entries = log.entries();
    // Three retries log a warning and a cause each, six entries, then the final error and its
    // cause: eight.
    ASSERT_EQ(entries.size(), 8u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0], "warning Download of " + url +
                              " failed at byte 100, trying again in 1 s: " + stream_error);
    // The last warning carries no retry text, only the byte and the error the caller gets.
    EXPECT_EQ(entries[6], "warning Download of " + url + " failed at byte 100: " + stream_error);
    EXPECT_TRUE(entries[7].starts_with("warning Cause: ")) << entries[7];
}

}  // namespace
}  // namespace zel::downloader
