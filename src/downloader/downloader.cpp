// One verified download. The HTTP client pushes the body into a sink that
// writes it to the target file, feeds the digest and counts; this file owns
// the order of the steps and their failure texts. The digest is computed on a
// second thread, block by block, while the next bytes arrive: on a fast link
// hashing in line would otherwise add most of the transfer time again.
#include "downloader/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "platform/platform.h"

namespace zel::downloader {

namespace {

namespace fs = std::filesystem;
using version_check::BodySink;
using version_check::HttpError;

// The unit handed to the hasher.
constexpr std::size_t BLOCK_BYTES = 256 << 10;
// Blocks in existence at once (one filling, the rest waiting to be hashed):
// memory stays at 1 MiB whatever the size of the file.
constexpr std::size_t MAX_BLOCKS = 4;

// Computes the SHA-256 of blocks on a thread of its own, so that hashing runs
// alongside receiving and writing instead of after them. Blocks are recycled;
// the owner takes free ones with acquire() and hands filled ones to submit().
class BackgroundHasher {
  public:
    BackgroundHasher() : thread_([this] { run(); }) {}
    ~BackgroundHasher() { stop(); }
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    // An empty block with room for BLOCK_BYTES; waits while all are in use.
    std::vector<std::uint8_t> acquire() {
        std::unique_lock lock(mutex_);
        if (free_.empty() && created_ < MAX_BLOCKS) {
            ++created_;
            lock.unlock();
            std::vector<std::uint8_t> block;
            block.reserve(BLOCK_BYTES);
            return block;
        }
        returned_.wait(lock, [this] { return !free_.empty(); });
        std::vector<std::uint8_t> block = std::move(free_.back());
        free_.pop_back();
        return block;
    }

    void submit(std::vector<std::uint8_t> block) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(block));
        }
        submitted_.notify_one();
    }

    // Waits until every submitted block is hashed; the hasher is done after this.
    std::string hex_digest() {
        stop();
        return hash_.hex_digest();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            submitted_.wait(lock, [this] { return !pending_.empty() || closing_; });
            if (pending_.empty())
                return;  // closing, and nothing left
            std::vector<std::uint8_t> block = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            hash_.update(block.data(), block.size());
            block.clear();
            lock.lock();
            free_.push_back(std::move(block));
            returned_.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        submitted_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    Sha256 hash_;  // touched by the hashing thread only, until it has been joined
    std::mutex mutex_;
    std::condition_variable submitted_;
    std::condition_variable returned_;
    std::deque<std::vector<std::uint8_t>> pending_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t created_ = 0;
    bool closing_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

// Writes the body to the target file piece by piece as the client delivers
// it, has it hashed in the background, counts and reports progress. Runs on
// the thread that called download_file; the HTTP client calls it.
class FileSink final : public BodySink {
  public:
    FileSink(const fs::path& target, const ProgressFn& on_progress)
        : target_(target), on_progress_(on_progress) {}
    ~FileSink() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Status on_head(int status, std::optional<std::uint64_t> content_length) override {
        if (status < 200 || status > 299) {
            return fail(
                fmt::format("Download returned HTTP {}", version_check::status_text(status)));
        }
        total_ = content_length.value_or(0);
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return fail(fmt::format("Cannot create file {}: {}", platform::display_path(target_),
                                    platform::os_error(errno)));
        }
        hasher_.emplace();
        block_ = hasher_->acquire();
        return {};
    }

    Status on_body(std::span<const std::uint8_t> chunk) override {
        // Each piece (at most 16 KiB from libcurl) is written as it comes, from
        // memory that is still in the cache. Gathering 256 KiB or more per
        // write measured clearly slower on Linux, where large writes get
        // large page-cache folios.
        if (auto written = write_all(chunk); !written)
            return fail(fmt::format("Write error: {}", written.error()));
        std::span<const std::uint8_t> rest = chunk;
        while (!rest.empty()) {
            const std::size_t take = std::min(rest.size(), BLOCK_BYTES - block_.size());
            block_.insert(block_.end(), rest.begin(), rest.begin() + static_cast<long>(take));
            rest = rest.subspan(take);
            if (block_.size() == BLOCK_BYTES) {
                hasher_->submit(std::move(block_));
                block_ = hasher_->acquire();
            }
        }
        received_ += chunk.size();
        if (on_progress_)
            on_progress_(received_, total_);
        return {};
    }

    // Closes the file (where a late write failure would surface, hence the
    // flush text) and returns the digest of everything received.
    Result<std::string> finish() {
        if (!hasher_) {
            // Only reachable if the client never delivered a head.
            return fail("Flush error: no response head");
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            return fail(fmt::format("Flush error: {}", platform::os_error(errno)));
        hasher_->submit(std::move(block_));
        return hasher_->hex_digest();
    }

  private:
    Status write_all(std::span<const std::uint8_t> bytes) {
        const std::uint8_t* data = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(platform::os_error(errno));
            }
            if (n == 0)
                return fail("failed to write whole buffer");
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    const fs::path& target_;
    const ProgressFn& on_progress_;
    int fd_ = -1;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
    std::vector<std::uint8_t> block_;         // bytes written, not yet handed to the hasher
    std::optional<BackgroundHasher> hasher_;  // from the head on
};

}  // namespace

Status download_file(version_check::HttpClient& client, std::string_view url,
                     const fs::path& target, std::string_view expected_sha256,
                     const ProgressFn& on_progress) {
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return fail(fmt::format("Cannot create directory {}: {}",
                                    platform::display_path(parent), platform::os_error(ec)));
        }
    }

    FileSink sink(target, on_progress);
    auto got = client.get(url, sink);
    if (!got) {
        switch (got.error().kind) {
            case HttpError::Kind::Builder:
            case HttpError::Kind::Request:
                return fail(fmt::format("Download request failed: {}", got.error().text));
            case HttpError::Kind::Body:
                return fail(fmt::format("Download stream error: {}", got.error().text));
            case HttpError::Kind::Sink:
                return fail(std::move(got.error().text));
        }
    }
    auto digest = sink.finish();
    if (!digest)
        return fail(digest.error());

    const std::string& actual = *digest;
    if (actual != expected_sha256) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return fail(fmt::format("SHA256 mismatch: expected {}, got {}", expected_sha256, actual));
    }
    return {};
}

}  // namespace zel::downloader
