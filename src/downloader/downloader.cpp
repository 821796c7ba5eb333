// One verified download. The HTTP client pushes the body into a sink that
// hashes and counts it and hands it to a writer; this file owns the order of
// the steps and their failure texts. The writer works on a second thread,
// block by block, while the next bytes arrive and are hashed: on a fast link
// doing everything in line would add most of the transfer time again. Because
// a write completes after its bytes were reported, a failed write shows with
// a later piece of the body or, at the end, as the flush failing.
#include "downloader/downloader.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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

// The unit handed to the writer.
constexpr std::size_t BLOCK_BYTES = 256 << 10;
// Blocks in existence at once (one filling, the rest waiting to be written):
// memory stays at 1 MiB whatever the size of the file.
constexpr std::size_t MAX_BLOCKS = 4;
// Bytes per write call. Larger writes measured clearly slower on Linux, where
// they get large page-cache folios.
constexpr std::size_t WRITE_BYTES = 16 << 10;
// A download stops before it leaves less free space than this on its file
// system (or 5 % of the file system, when that is less): whatever a server
// sends, the machine and the installation keep room to work.
constexpr std::uint64_t FREE_SPACE_RESERVE = 256ull << 20;
constexpr std::uint64_t FREE_SPACE_RESERVE_PERCENT = 5;

std::string mebibytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// Writes blocks to a file on a thread of its own, so that writing runs
// alongside receiving and hashing instead of after them. Blocks are recycled;
// the owner takes free ones with acquire() and hands filled ones to submit().
// After the first failed write the rest is dropped; error() reports it.
class BackgroundWriter {
  public:
    explicit BackgroundWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~BackgroundWriter() { finish(); }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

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

    // The first write failure so far: an error text, or empty.
    std::string error() const {
        if (!failed_.load(std::memory_order_acquire))
            return {};
        std::lock_guard lock(mutex_);
        return error_;
    }

    // Waits until every submitted block is written; the writer is done after this.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        submitted_.notify_one();
        if (thread_.joinable())
            thread_.join();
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
            std::string failure;
            if (!failed_.load(std::memory_order_relaxed))
                failure = write_all(block);
            block.clear();
            lock.lock();
            if (!failure.empty()) {
                error_ = std::move(failure);
                failed_.store(true, std::memory_order_release);
            }
            free_.push_back(std::move(block));
            returned_.notify_one();
        }
    }

    std::string write_all(const std::vector<std::uint8_t>& block) {
        const std::uint8_t* data = block.data();
        std::size_t left = block.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, std::min(left, WRITE_BYTES));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return platform::os_error(errno);
            }
            if (n == 0)
                return "failed to write whole buffer";
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    const int fd_;
    mutable std::mutex mutex_;
    std::condition_variable submitted_;
    std::condition_variable returned_;
    std::deque<std::vector<std::uint8_t>> pending_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t created_ = 0;
    bool closing_ = false;
    std::string error_;
    std::atomic<bool> failed_{false};
    std::thread thread_;  // last: starts once everything above exists
};

// Hashes and counts the body as the client delivers it, hands it to a
// background writer and reports progress. Runs on the thread that called
// download_file; the HTTP client calls it.
class FileSink final : public BodySink {
  public:
    FileSink(const fs::path& target, const ProgressFn& on_progress)
        : target_(target), on_progress_(on_progress) {}
    ~FileSink() override {
        writer_.reset();  // before the file it writes to is closed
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
        writer_.emplace(fd_);
        block_ = writer_->acquire();
        return {};
    }

    Status on_body(std::span<const std::uint8_t> chunk) override {
        // A failed write shows with the next piece after it.
        if (std::string failure = writer_->error(); !failure.empty())
            return fail(fmt::format("Write error: {}", failure));
        std::span<const std::uint8_t> rest = chunk;
        while (!rest.empty()) {
            const std::size_t take = std::min(rest.size(), BLOCK_BYTES - block_.size());
            block_.insert(block_.end(), rest.begin(), rest.begin() + static_cast<long>(take));
            rest = rest.subspan(take);
            if (block_.size() == BLOCK_BYTES) {
                if (auto room = check_free_space(); !room)
                    return room;
                writer_->submit(std::move(block_));
                block_ = writer_->acquire();
            }
        }
        hash_.update(chunk.data(), chunk.size());
        received_ += chunk.size();
        if (on_progress_)
            on_progress_(received_, total_);
        return {};
    }

    // Writes what is still pending and closes the file; a failure of either
    // (including a write failure not reported yet) is the flush failing.
    // Returns the digest of everything received.
    Result<std::string> finish() {
        if (!writer_) {
            // Only reachable if the client never delivered a head.
            return fail("Flush error: no response head");
        }
        writer_->submit(std::move(block_));
        writer_->finish();
        if (std::string failure = writer_->error(); !failure.empty())
            return fail(fmt::format("Flush error: {}", failure));
        writer_.reset();
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            return fail(fmt::format("Flush error: {}", platform::os_error(errno)));
        return hash_.hex_digest();
    }

    // After the body broke off: what was received goes to the file, since
    // only a digest mismatch discards a download.
    void keep_partial() {
        if (writer_) {
            writer_->submit(std::move(block_));
            writer_->finish();
        }
    }

    // The download was stopped for want of space: nothing more is written
    // and the file is closed, so that its removal gives the space back.
    void abandon() {
        block_.clear();
        writer_.reset();
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

    bool out_of_space() const { return out_of_space_; }

  private:
    // Fails when writing the next block, with everything still waiting for
    // the writer counted as written, would leave less than the reserve free.
    Status check_free_space() {
        struct statvfs fs_info {};
        if (::fstatvfs(fd_, &fs_info) != 0)
            return {};  // no figures: the writes themselves report a full disk
        const std::uint64_t size = std::uint64_t{fs_info.f_blocks} * fs_info.f_frsize;
        const std::uint64_t reserve =
            std::min(FREE_SPACE_RESERVE, size / 100 * FREE_SPACE_RESERVE_PERCENT);
        const std::uint64_t free = std::uint64_t{fs_info.f_bavail} * fs_info.f_frsize;
        const std::uint64_t unwritten = std::uint64_t{MAX_BLOCKS} * BLOCK_BYTES;
        if (free >= unwritten && free - unwritten >= reserve)
            return {};
        out_of_space_ = true;
        const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
        return fail(fmt::format(
            "Not enough disk space: {} free on the file system of {}, and {} must stay free",
            mebibytes(free), platform::display_path(dir), mebibytes(reserve)));
    }

    const fs::path& target_;
    const ProgressFn& on_progress_;
    bool out_of_space_ = false;
    int fd_ = -1;
    Sha256 hash_;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
    std::vector<std::uint8_t> block_;         // received, not yet handed to the writer
    std::optional<BackgroundWriter> writer_;  // from the head on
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
                sink.keep_partial();
                return fail(fmt::format("Download stream error: {}", got.error().text));
            case HttpError::Kind::Sink:
                if (sink.out_of_space()) {
                    sink.abandon();
                    std::error_code ignored;
                    fs::remove(target, ignored);
                }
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
