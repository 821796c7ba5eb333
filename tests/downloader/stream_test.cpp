// Downloads handed on block by block as they arrive, against a real server
// on loopback: what a reader of the checked front receives when a block is
// changed, when the download is cut, resumed or started again, and that it
// never receives a byte whose block has not matched.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "downloader/downloader.h"
#include "downloader/verified_stream.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace zel::downloader {
namespace {

namespace fs = std::filesystem;
using net::HttpClient;
using zel::testing::HttpRequestRecord;
using zel::testing::HttpResponse;
using zel::testing::HttpTestServer;
using zel::testing::ServedFile;
using zel::testing::TempDir;

constexpr std::size_t BLOCK = 64 * 1024;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

BlockDigests blocks_of(const std::string& file) {
    BlockDigests blocks{BLOCK, {}};
    for (std::size_t at = 0; at < file.size(); at += BLOCK)
        blocks.sha256.push_back(sha256_hex(std::string_view(file).substr(at, BLOCK)));
    return blocks;
}

// Reads the checked front on a thread of its own, in pieces that do not
// line up with the blocks, and keeps every byte it was handed.
class Reader {
  public:
    Reader(std::shared_ptr<VerifiedPrefix> prefix, fs::path path)
        : source_(std::move(prefix), std::move(path)), thread_([this] { run(); }) {}
    ~Reader() { join(); }

    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // Bytes handed out so far; the test server's hold polls it.
    std::uint64_t position() const { return position_.load(); }
    bool done() const { return done_.load(); }
    void cancel() { source_.cancel(); }

    // After join():
    const std::string& got() const { return got_; }
    bool ended() const { return ended_; }  // reached the end, not an error
    const std::string& error() const { return error_; }

  private:
    void run() {
        std::vector<std::uint8_t> buffer(7001);
        for (;;) {
            auto n = source_.read(buffer);
            if (!n) {
                error_ = n.error();
                break;
            }
            if (*n == 0) {
                ended_ = true;
                break;
            }
            got_.append(reinterpret_cast<const char*>(buffer.data()), *n);
            position_.store(got_.size());
        }
        done_.store(true);
    }

    VerifiedFileSource source_;
    std::string got_;
    bool ended_ = false;
    std::string error_;
    std::atomic<std::uint64_t> position_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;  // last: starts once everything above exists
};

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = HttpClient::with_launcher_settings();
        ASSERT_TRUE(made.has_value()) << made.error();
        client_ = std::make_unique<HttpClient>(std::move(*made));
    }

    Status download(const fs::path& target, const std::string& digest, const BlockDigests& blocks,
                    const std::shared_ptr<VerifiedPrefix>& prefix) {
        const StreamTo to{blocks, prefix};
        return download_file(
            *client_, server_.url("/file.bin"), target, digest, {}, [](std::chrono::seconds) {},
            &to);
    }

    // Leaves the first `bytes` of `served` at `target` as a failed call
    // would: the response is cut there and the next request answered 404.
    void leave_part(const std::string& served, std::size_t bytes, const fs::path& target,
                    const std::string& digest) {
        auto file = std::make_shared<ServedFile>(served);
        file->set_cut_every(bytes);
        auto count = std::make_shared<int>(0);
        server_.route("/file.bin", [file, count](const HttpRequestRecord& r) {
            return (*count)++ == 0 ? file->respond(r) : HttpResponse::status_only(404);
        });
        auto done = download_file(*client_, server_.url("/file.bin"), target, digest, {},
                                  [](std::chrono::seconds) {});
        ASSERT_FALSE(done.has_value());
        ASSERT_EQ(fs::file_size(target), bytes);
        server_.clear_requests();
    }

    static fs::path record_of(const fs::path& target) {
        fs::path record = target;
        record += ".resume";
        return record;
    }

    zel::testing::ProxyFreeEnv proxy_free_;
    HttpTestServer server_;
    TempDir dir_;
    std::unique_ptr<HttpClient> client_;
};

// The server sends the blocks before the changed one, holds back until the
// reader has taken them, then sends the rest: the reader has exactly the
// blocks that matched, the download fails on the changed block's digests and
// the file is gone.
TEST_F(StreamTest, ChangedBlockIsNeverHandedOn) {
    const std::string body = random_bytes(4 * BLOCK + BLOCK / 2, 1);
    struct Case {
        const char* name;
        std::size_t changed_block;  // its bytes differ in what the server sends
        std::string served;
    };
    std::vector<Case> cases;
    for (std::size_t block : {std::size_t{2}, std::size_t{4}}) {
        std::string changed = body;
        changed[block * BLOCK + 17] ^= 0x01;
        cases.push_back({block == 2 ? "third block changed" : "shorter last block changed", block,
                         std::move(changed)});
    }
    cases.push_back({"another file under the same name", 0, random_bytes(body.size(), 2)});

    const BlockDigests listed = blocks_of(body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / "file.bin";
        auto prefix = std::make_shared<VerifiedPrefix>();
        Reader reader(prefix, target);
        const std::size_t good = c.changed_block * BLOCK;
        server_.route("/file.bin", [&](const HttpRequestRecord&) {
            HttpResponse response = HttpResponse::text(c.served);
            response.hold_after = good;
            response.release = [&reader, good] { return reader.position() >= good; };
            return response;
        });

        auto done = download(target, sha256_hex(body), listed, prefix);
        reader.join();
        ASSERT_FALSE(done.has_value());
        const std::string sent_block =
            c.served.substr(good, std::min(BLOCK, c.served.size() - good));
        EXPECT_EQ(done.error(), "SHA256 mismatch: expected " + listed.sha256[c.changed_block] +
                                    ", got " + sha256_hex(sent_block));
        EXPECT_EQ(reader.got().size(), good);
        EXPECT_TRUE(reader.got() == body.substr(0, good));
        EXPECT_FALSE(reader.ended());
        EXPECT_EQ(reader.error(), "the download failed: " + done.error());
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(record_of(target)));
    }
}

// The stream ends only once the whole file's digest has matched: with every
// block right but another whole digest expected, the reader gets right bytes
// but never an end, and the download fails as it always did.
TEST_F(StreamTest, StreamEndsOnlyWhenTheWholeDigestMatched) {
    const std::string body = random_bytes(3 * BLOCK + 5, 3);
    server_.route("/file.bin", HttpResponse::text(body));
    for (const bool whole_right : {true, false}) {
        SCOPED_TRACE(whole_right ? "whole digest right" : "whole digest wrong");
        const fs::path target = dir_ / "file.bin";
        auto prefix = std::make_shared<VerifiedPrefix>();
        Reader reader(prefix, target);
        const std::string expected = whole_right ? sha256_hex(body) : sha256_hex("other");
        auto done = download(target, expected, blocks_of(body), prefix);
        reader.join();
        EXPECT_EQ(done.has_value(), whole_right);
        EXPECT_EQ(reader.ended(), whole_right);
        if (whole_right) {
            EXPECT_TRUE(reader.got() == body);
        } else {
            // The reader may stop anywhere once the download failed.
            EXPECT_TRUE(body.starts_with(reader.got()));
            EXPECT_FALSE(reader.error().empty());
            EXPECT_EQ(done.error(),
                      "SHA256 mismatch: expected " + expected + ", got " + sha256_hex(body));
        }
    }
}

// Cuts within one call are continued with ranges; the stream goes on
// across them and hands on every byte once.
TEST_F(StreamTest, CutsWithinACallKeepTheStream) {
    // Each attempt brings over 1 MiB, so each is retried at once.
    const std::string body = random_bytes(40 * BLOCK + 100, 4);
    auto file = std::make_shared<ServedFile>(body);
    file->set_cut_every((1 << 20) + BLOCK / 3);
    server_.route("/file.bin", zel::testing::serve_file(file));
    const fs::path target = dir_ / "file.bin";
    auto prefix = std::make_shared<VerifiedPrefix>();
    Reader reader(prefix, target);
    auto done = download(target, sha256_hex(body), blocks_of(body), prefix);
    reader.join();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(reader.ended()) << reader.error();
    EXPECT_TRUE(reader.got() == body);
    EXPECT_EQ(file->sent().size(), 3u);
    EXPECT_EQ(file->bytes_sent(), body.size());
}

// A part kept by an earlier call is checked block by block and handed on
// before any byte of the network: the server holds the rest back until the
// reader has the kept part's whole blocks.
TEST_F(StreamTest, KeptPartIsCheckedAndHandedOnFirst) {
    const std::string body = random_bytes(5 * BLOCK, 5);
    const fs::path target = dir_ / "file.bin";
    const std::size_t kept = 2 * BLOCK + BLOCK / 2;
    leave_part(body, kept, target, sha256_hex(body));

    auto prefix = std::make_shared<VerifiedPrefix>();
    Reader reader(prefix, target);
    auto file = std::make_shared<ServedFile>(body);
    server_.route("/file.bin", [&](const HttpRequestRecord& r) {
        HttpResponse response = file->respond(r);
        response.hold_after = 0;
        response.release = [&reader] { return reader.position() >= 2 * BLOCK; };
        return response;
    });
    auto done = download(target, sha256_hex(body), blocks_of(body), prefix);
    reader.join();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(reader.ended()) << reader.error();
    EXPECT_TRUE(reader.got() == body);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
}

// A kept part whose blocks differ (the server's bytes changed under the
// same validator) is dropped and the download starts from zero, without
// the reader ever seeing a byte of it. Without blocks the same part ends in
// the whole file's mismatch (see the downloader's own tests).
TEST_F(StreamTest, KeptPartWhoseBlocksDifferStartsFromZero) {
    const std::string body = random_bytes(4 * BLOCK, 6);
    const std::string other = random_bytes(4 * BLOCK, 7);
    const fs::path target = dir_ / "file.bin";
    leave_part(other, 2 * BLOCK + 10, target, sha256_hex(body));

    auto prefix = std::make_shared<VerifiedPrefix>();
    Reader reader(prefix, target);
    server_.route("/file.bin", zel::testing::serve_file(std::make_shared<ServedFile>(body)));
    auto done = download(target, sha256_hex(body), blocks_of(body), prefix);
    reader.join();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(reader.ended()) << reader.error();
    EXPECT_TRUE(reader.got() == body);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].header("Range").has_value());
    EXPECT_FALSE(requests[1].header("Range").has_value());
}

// After bytes were handed on, a server that answers the range request with
// the whole file (200) makes the download rewrite the file from its start:
// the reader's stream ends first, with the bytes it had all right, and the
// download itself still succeeds.
TEST_F(StreamTest, RestartFromZeroEndsTheStreamBeforeRewriting) {
    const std::string body = random_bytes(4 * BLOCK, 8);
    const fs::path target = dir_ / "file.bin";
    auto prefix = std::make_shared<VerifiedPrefix>();
    Reader reader(prefix, target);
    std::atomic<int> count{0};
    server_.route("/file.bin", [&](const HttpRequestRecord&) {
        HttpResponse response = HttpResponse::text(body);
        response.headers = {{"ETag", "\"1\""}};
        if (count++ == 0) {
            response.cut_after = 2 * BLOCK + 100;
            response.hold_after = 2 * BLOCK;
            response.release = [&reader] { return reader.position() >= 2 * BLOCK; };
        }
        return response;
    });
    auto done = download(target, sha256_hex(body), blocks_of(body), prefix);
    reader.join();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(reader.error(), "the download started again from the beginning");
    EXPECT_TRUE(reader.got() == body.substr(0, 2 * BLOCK));
    EXPECT_TRUE(zel::testing::read_file(target) == body);
    EXPECT_EQ(count.load(), 2);
}

// A reader that gives up is not waited for: the download goes on to its end.
TEST_F(StreamTest, CancelledReaderStopsWithoutStoppingTheDownload) {
    const std::string body = random_bytes(3 * BLOCK, 9);
    const fs::path target = dir_ / "file.bin";
    auto prefix = std::make_shared<VerifiedPrefix>();
    Reader reader(prefix, target);
    reader.cancel();
    reader.join();
    server_.route("/file.bin", HttpResponse::text(body));
    auto done = download(target, sha256_hex(body), blocks_of(body), prefix);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(reader.error(), "the reading was stopped");
    EXPECT_TRUE(reader.got().empty());
}

}  // namespace
}  // namespace zel::downloader
