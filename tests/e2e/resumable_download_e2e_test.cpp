// Downloads on poor connections, end to end: the real launcher against a
// loopback server that cuts connections, is killed mid-way, ignores ranges or
// changes the file, and against nginx answering a range request for real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "common/sha256.h"
#include "e2e/e2e_fixture.h"
#include "e2e/nginx_server.h"

namespace zel::e2e {
namespace {

using testing::HttpRequestRecord;
using testing::HttpResponse;
using testing::read_file;
using testing::ServedFile;
using testing::write_file;

constexpr std::size_t MiB = 1024 * 1024;

// Deterministic per seed, so each test can make two different payloads, such as old and new, and
// rebuild them. Fewer than 8 trailing bytes would stay zero; every size used here is a multiple of
// 8.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Searching again from at + 1 counts overlapping matches too, so "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The launcher that the isolating wrapper `wrapper` started: its only child.
pid_t launcher_child(pid_t wrapper) {
    // The file lists child pids separated by spaces, and only the first is read. child stays -1
    // when the file cannot be opened or is empty, which the caller's ASSERT_GT catches.
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", wrapper, wrapper));
    pid_t child = -1;
    children >> child;
    return child;
}

class ResumableDownloadE2E : public LauncherE2E {
  protected:
    // A component "big" (a plain file) served from `file`, first in the
    // manifest, before the usual four.
    Component big_component(const std::string& bytes) {
        // Installed at extra/big.bin below data(), where expect_installed looks, and kept in
        // temp/big.bin while downloading.
        return Component{"big",        "1",    "files/big.bin", sha256_hex(bytes),
                         bytes.size(), "file", "extra/big.bin"};
    }
    std::shared_ptr<ServedFile> serve_big(const std::string& bytes) {
        // Shared so a test can change cutting, pacing or contents after the route is set.
        auto file = std::make_shared<ServedFile>(bytes);
        server_->route("/files/big.bin", testing::serve_file(file));
        return file;
    }
    void write_manifests(const Component& big) {
        auto components = standard_components();
        // "big" goes first, so it is downloaded before the usual components and a failure on it
        // stops the run early.
        components.insert(components.begin(), big);
        write_version_manifest(components);
        write_launcher_manifest_for_current_binary();
    }
    std::vector<HttpRequestRecord> big_requests() const {
        std::vector<HttpRequestRecord> out;
        for (const auto& r : server_->requests()) {
            if (r.path == "/files/big.bin")
                out.push_back(r);
        }
        return out;
    }
    // A run that ends with the first `bytes` of `file` kept: the server cuts
    // the first response there and answers 404 after that.
    void leave_part(const std::shared_ptr<ServedFile>& file, std::size_t bytes) {
        // The first response is cut after `bytes`. The counter lives in a shared_ptr so it keeps
        // counting across calls of the route's copied lambda.
        file->set_cut_every(bytes);
        auto served = std::make_shared<int>(0);
        server_->route("/files/big.bin", [file, served](const HttpRequestRecord& r) {
            // Retries get 404. A 404 is not retried, so the run ends with the part and its .resume
            // record kept.
            return (*served)++ == 0 ? file->respond(r) : HttpResponse::status_only(404);
        });
        auto run = run_launcher();
        ASSERT_EQ(run.process.err,
                  "ERROR: Update failed: Failed to download big: Download returned HTTP 404 Not "
                  "Found\n");
        ASSERT_EQ(fs::file_size(data() / "temp" / "big.bin"), bytes);
        ASSERT_TRUE(fs::exists(data() / "temp" / "big.bin.resume"));
        file->set_cut_every(0);
        // Normal serving is restored and the record cleared, so the test sees only the next run's
        // requests.
        server_->route("/files/big.bin", testing::serve_file(file));
        server_->clear_requests();
    }
    // Starts the launcher and kills it (SIGKILL) once its part of "big" holds
    // `bytes`, or after a minute; `kept` is what the part holds then.
    void kill_once_the_part_holds(std::uint64_t bytes, std::uint64_t& kept) {
        // start_launcher returns the isolating wrapper's pid; the launcher itself is its child.
        const pid_t wrapper = start_launcher();
        const fs::path part = data() / "temp" / "big.bin";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::error_code ec;
        // The error_code overloads keep the poll from throwing while the part does not exist yet.
        while (std::chrono::steady_clock::now() < deadline &&
               !(fs::exists(part, ec) && fs::file_size(part, ec) >= bytes)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const pid_t launcher = launcher_child(wrapper);
        ASSERT_GT(launcher, 0);
        ::kill(launcher, SIGKILL);
        int status = 0;
        ::waitpid(wrapper, &status, 0);
        // Measured after the wait, so `kept` counts every byte written before the kill.
        kept = fs::file_size(part);
    }
    void expect_installed(const std::string& bytes) {
        // EXPECT_TRUE with == avoids printing megabytes of payload on failure.
        EXPECT_TRUE(read_file(data() / "extra" / "big.bin") == bytes);
        EXPECT_TRUE(fs::is_empty(data() / "temp")) << "no part or record is left";
        EXPECT_TRUE(contains(read_file(data() / "state.json"), "\"big\""));
    }
};

// Every connection dropped after 8 MiB: before, the download failed and the
// next run started again from zero.
TEST_F(ResumableDownloadE2E, ServerDroppingEvery8MiBDeliversA64MiBComponentInOneRun) {
    const std::string bytes = random_bytes(64 * MiB, 1);
    auto file = serve_big(bytes);
    // With a cut every 8 MiB, 64 MiB needs eight responses: one 200 from byte 0, then seven 206
    // answers from 8, 16, … 56 MiB.
    file->set_cut_every(8 * MiB);
    write_manifests(big_component(bytes));

    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.err, "");
    expect_installed(bytes);
    EXPECT_EQ(app_runs(1).size(), 1u);

    // Every byte went once: the ranges follow each other without a gap or overlap.
    const auto sent = file->sent();
    ASSERT_EQ(sent.size(), 8u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].first, i * 8 * MiB) << i;
        EXPECT_EQ(sent[i].end, (i + 1) * 8 * MiB) << i;
        EXPECT_EQ(sent[i].status, i == 0 ? 200 : 206) << i;
    }
    // The sum of bytes sent equals the file size, so no range was sent twice.
    EXPECT_EQ(file->bytes_sent(), bytes.size());
    // Each retry names the byte it continues from, and the cause follows it.
    for (std::uint64_t i = 1; i < 8; ++i) {
        // For i = 1 the retry names byte 8388608, where the first cut connection stopped.
        const std::string retry = " WARN zel_launcher::downloader: Download of " +
                                  server_->url("/files/big.bin") + " failed at byte " +
                                  std::to_string(i * 8 * MiB) +
                                  ", trying again: Download stream error: request or "
                                  "response body error\n";
        EXPECT_EQ(count_of(run.log, retry), 1u) << i << run.log;
        const auto at = run.log.find(retry);
        if (at != std::string::npos) {
            // The text of the log line right after the retry must be its "Cause" line.
            const std::string next = run.log.substr(
                at + retry.size(), run.log.find('\n', at + retry.size()) - at - retry.size());
            EXPECT_TRUE(contains(next, " WARN zel_launcher::downloader: Cause: ")) << next;
        }
    }
    EXPECT_EQ(count_of(run.log, "failed at byte"), 7u) << run.log;
}

TEST_F(ResumableDownloadE2E, KilledHalfwayAsksForTheRestOnTheNextRun) {
    const std::string bytes = random_bytes(32 * MiB, 2);
    auto file = serve_big(bytes);
    // Pacing slows the download enough to kill it part-way, after 8 MiB and before the end.
    file->set_pace(MiB, std::chrono::milliseconds(100));
    write_manifests(big_component(bytes));

    std::uint64_t kept = 0;
    ASSERT_NO_FATAL_FAILURE(kill_once_the_part_holds(8 * MiB, kept));
    ASSERT_GE(kept, 8 * MiB);
    ASSERT_LT(kept, bytes.size());

    // Pacing is removed so the second run completes quickly.
    file->set_pace(0, std::chrono::milliseconds(0));
    server_->clear_requests();
    auto run = run_launcher({}, installed_launcher());
    EXPECT_EQ(run.process.err, "");
    expect_installed(bytes);
    const auto requests = big_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The resumed request asks from exactly the kept size and sends the validator it stored, so a
    // changed file would be sent whole.
    EXPECT_EQ(requests[0].header("Range"), fmt::format("bytes={}-", kept));
    EXPECT_EQ(requests[0].header("If-Range"), "\"1\"");
    EXPECT_EQ(file->sent().back().first, kept);
    EXPECT_EQ(file->sent().back().status, 206);
    EXPECT_EQ(count_of(run.log, " INFO zel_launcher::downloader: Download of " +
                                    server_->url("/files/big.bin") +
                                    " continues the part kept by an earlier run, from byte " +
                                    std::to_string(kept) + "\n"),
              1u)
        << run.log;
}

// Anything but a 206 that continues the part starts again from zero, and
// still ends in a correct installation.
TEST_F(ResumableDownloadE2E, ServerIgnoringRangeOrWithANewValidatorStartsFromZero) {
    const std::string old_bytes = random_bytes(24 * MiB, 3);
    const std::string new_bytes = random_bytes(24 * MiB, 4);
    struct Case {
        const char* name;
        // A reference is enough: both payloads outlive the cases array.
        const std::string& served_first;  // while the part is left
        std::function<void(ServedFile&)> change;
    };
    const Case cases[] = {
        {"server ignores Range", new_bytes, [](ServedFile& f) { f.set_ignore_range(true); }},
        {"file replaced, new validator", old_bytes,
         [&](ServedFile& f) { f.replace(new_bytes, "\"2\""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = serve_big(c.served_first);
        write_manifests(big_component(new_bytes));
        leave_part(file, 8 * MiB);
        if (HasFatalFailure())
            return;
        c.change(*file);
        auto run = run_launcher();
        EXPECT_EQ(run.process.err, "");
        expect_installed(new_bytes);
        const auto requests = big_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Range"), fmt::format("bytes={}-", 8 * MiB));
        EXPECT_EQ(file->sent().back().status, 200);
        EXPECT_EQ(file->sent().back().first, 0u);
        // Removing the installed file and state makes the next case download "big" again.
        fs::remove_all(data() / "extra");
        fs::remove(data() / "state.json");
    }
}

TEST_F(ResumableDownloadE2E, SameValidatorWithOtherBytesFailsOnTheDigestAndIsRemoved) {
    const std::string bytes = random_bytes(16 * MiB, 5);
    const std::string other = random_bytes(16 * MiB, 6);
    auto file = serve_big(bytes);
    write_manifests(big_component(bytes));
    leave_part(file, 8 * MiB);
    if (HasFatalFailure())
        return;
    file->replace(other, "\"1\"");

    auto run = run_launcher();
    // The server accepts the stored validator and sends old part plus new tail. The digest of that
    // splice is what the launcher reports.
    const std::string spliced = bytes.substr(0, 8 * MiB) + other.substr(8 * MiB);
    EXPECT_EQ(run.process.err,
              "ERROR: Update failed: Failed to download big: SHA256 mismatch: "
              "expected " +
                  sha256_hex(bytes) + ", got " + sha256_hex(spliced) + "\n");
    EXPECT_FALSE(fs::exists(data() / "temp" / "big.bin"));
    EXPECT_FALSE(fs::exists(data() / "temp" / "big.bin.resume"));
    // A digest mismatch must also remove the part and its record, so the next run starts from
    // zero.
    EXPECT_EQ(big_requests().size(), 1u) << "a digest mismatch is not retried";
}

TEST_F(ResumableDownloadE2E, NotFoundIsNotRetried) {
    // The digest of "never served" is never checked, since every request gets 404.
    write_manifests(big_component("never served"));
    server_->route("/files/big.bin", HttpResponse::status_only(404));
    auto run = run_launcher();
    EXPECT_EQ(run.process.err,
              "ERROR: Update failed: Failed to download big: Download returned HTTP 404 Not "
              "Found\n");
    EXPECT_EQ(big_requests().size(), 1u);
    EXPECT_FALSE(contains(run.log, "trying again")) << run.log;
}

// nginx answers the range request of a resumed download for real.
TEST_F(ResumableDownloadE2E, NginxServesTheRestOfAKilledDownload) {
    const auto nginx_binary = NginxServer::find_binary();
    if (!nginx_binary)
        GTEST_SKIP() << "nginx is not installed";
    const std::string bytes = random_bytes(24 * MiB, 7);
    write_file(public_dir() / "files" / "big.bin", bytes);
    write_manifests(big_component(bytes));
    // limit_rate 4m slows nginx enough for the kill after 4 MiB. The root, with no path prefix,
    // serves public_dir/files/big.bin at the component's url.
    NginxServer nginx(*nginx_binary, dir_ / "nginx",
                      "location / { root " + public_dir().string() + "; limit_rate 4m; }");
    update_url_ = nginx.origin();
    server_->stop();

    std::uint64_t kept = 0;
    ASSERT_NO_FATAL_FAILURE(kill_once_the_part_holds(4 * MiB, kept));
    ASSERT_LT(kept, bytes.size());

    auto run = run_launcher({}, installed_launcher());
    EXPECT_EQ(run.process.err, "");
    expect_installed(bytes);
    std::vector<NginxServer::LogEntry> big;
    for (const auto& entry : nginx.access_log()) {
        if (entry.request == "GET /files/big.bin HTTP/1.1")
            big.push_back(entry);
    }
    // Exactly two requests for the file: the killed one and the resumed one.
    ASSERT_EQ(big.size(), 2u) << nginx.error_log();
    EXPECT_EQ(big[1].status, 206);
    // nginx sent only the bytes after the kept part.
    EXPECT_EQ(big[1].bytes, bytes.size() - kept);
}

}  // namespace
}  // namespace zel::e2e
