// One verified download that survives a poor connection. The HTTP client
// pushes the body into a sink that hashes and counts it and hands it to a
// writer; this file owns the order of the steps, their failure texts, the
// retries within a call and the resumption of a part kept from an earlier
// call. The writer works on a second thread,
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
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/free_space.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "downloader/texts.h"
#include "platform/platform.h"

namespace zel::downloader {

namespace {

namespace fs = std::filesystem;
using net::BodySink;
using net::HttpError;

// The unit handed to the writer.
constexpr std::size_t BLOCK_BYTES = 256 << 10;
// Blocks in existence at once (one filling, the rest waiting to be written):
// memory stays at 1 MiB whatever the size of the file.
constexpr std::size_t MAX_BLOCKS = 4;
// Bytes per write call. Larger writes measured clearly slower on Linux, where
// they get large page-cache folios.
constexpr std::size_t WRITE_BYTES = 16 << 10;

// An attempt that brings at least this much new data (or finishes) counts as
// progress and is retried at once.
constexpr std::uint64_t PROGRESS_BYTES = 1 << 20;
// Waits before the next attempt after 1, 2 and 3 attempts in a row without
// progress; the fourth such attempt ends the download.
constexpr std::chrono::seconds WAITS_WITHOUT_PROGRESS[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
constexpr int MAX_ATTEMPTS_WITHOUT_PROGRESS = 4;

std::string mebibytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// Writes blocks to a file on a thread of its own, so that writing runs
// alongside receiving and hashing instead of after them. Blocks are recycled;
// the owner takes free ones with acquire() and hands filled ones to submit().
// After the first failed write the rest is dropped; error() reports it.
class BackgroundWriter {
  public:
    // `on_written` (may be empty) runs on the writer's thread with the end of
    // what is written, counting from `base`, the file offset it starts at.
    using WrittenFn = std::function<void(std::uint64_t)>;
    explicit BackgroundWriter(int fd, std::uint64_t base = 0, WrittenFn on_written = {})
        : fd_(fd), end_(base), on_written_(std::move(on_written)), thread_([this] { run(); }) {}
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
            if (!failed_.load(std::memory_order_relaxed)) {
                if (auto written = write_all(fd_, block.data(), block.size(), WRITE_BYTES);
                    !written) {
                    failure = std::move(written.error());
                } else {
                    end_ += block.size();
                    if (on_written_)
                        on_written_(end_);
                }
            }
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

    const int fd_;
    std::uint64_t end_;  // the writer thread's own
    const WrittenFn on_written_;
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

// What is kept beside a partial download so that a later call can ask for
// only the rest: the file it was for and the server's validator of the bytes
// already held.
struct ResumeRecord {
    std::string url;
    std::string sha256;
    std::string validator;
};

fs::path record_path_of(const fs::path& target) {
    fs::path record = target;
    record += ".resume";
    return record;
}

constexpr json::Field<ResumeRecord> RESUME_FIELDS[] = {
    {"url", &ResumeRecord::url},
    {"sha256", &ResumeRecord::sha256},
    {"validator", &ResumeRecord::validator},
};

// Ours holds a URL and two short texts; anything longer is not ours.
constexpr std::size_t MAX_RESUME_RECORD_BYTES = 64 << 10;

// A record that cannot be read is no part to resume.
std::optional<ResumeRecord> read_record(const fs::path& path) {
    auto text = read_whole_file(path, MAX_RESUME_RECORD_BYTES);
    if (!text)
        return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc)
        return std::nullopt;
    auto record = json::read_record(*doc, doc->value, "resume record", RESUME_FIELDS);
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

// A record that cannot be written only costs the resumption.
void write_record(const fs::path& path, const ResumeRecord& record) {
    const nlohmann::json doc = {
        {"url", record.url}, {"sha256", record.sha256}, {"validator", record.validator}};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Where the next request starts: the bytes already in the target file, when
// they belong to this URL and digest and the server named a validator for
// them. Anything else is no part to resume.
struct ResumePoint {
    std::uint64_t offset = 0;
    std::string validator;
};

// The first byte position of "bytes FIRST-LAST/COMPLETE" when it is well
// formed (COMPLETE may be "*").
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    value = trim(value);
    if (!value.starts_with("bytes "))
        return std::nullopt;
    value.remove_prefix(6);
    auto number = [&value]() -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        std::size_t digits = 0;
        while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
            if (n > (UINT64_MAX - 9) / 10)
                return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(value[digits] - '0');
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        value.remove_prefix(digits);
        return n;
    };
    const auto first = number();
    if (!first || !value.starts_with('-'))
        return std::nullopt;
    value.remove_prefix(1);
    const auto last = number();
    if (!last || *last < *first || !value.starts_with('/'))
        return std::nullopt;
    value.remove_prefix(1);
    if (value != "*") {
        const auto complete = number();
        if (!complete || !value.empty() || *complete <= *last)
            return std::nullopt;
    }
    return first;
}

// Hashes the first `size` bytes of the open file into `hash`; the file's
// offset ends after them.
Status hash_prefix(int fd, std::uint64_t size, Sha256& hash) {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return fail(os_error(errno));
    auto hashed = hash_fd(fd, hash, size);
    if (!hashed)
        return fail(hashed.error());
    if (*hashed < size)
        return fail(std::string(texts::KEPT_PART_SHORTER));
    return {};
}

// Hashes the first `size` bytes of the open file into `hash` and, when
// streaming, `checker`; the file's offset ends after them. False in
// `blocks_match` when a block of them differs.
Status read_back(int fd, std::uint64_t size, Sha256& hash, BlockChecker* checker,
                 bool& blocks_match) {
    blocks_match = true;
    if (checker == nullptr)
        return hash_prefix(fd, size, hash);
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return fail(os_error(errno));
    std::vector<std::uint8_t> buffer(64 << 10);
    std::uint64_t done = 0;
    while (done < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(os_error(errno));
        if (n == 0)
            return fail(std::string(texts::KEPT_PART_SHORTER));
        const auto got = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
        hash.update(got.data(), got.size());
        if (!checker->feed(got)) {
            blocks_match = false;
            return {};
        }
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The digest of the bytes an earlier attempt of the same call put into the
// file: continuing it spares reading the whole part back after every cut.
struct CarriedDigest {
    Sha256 hash;
    std::uint64_t bytes = 0;
    std::optional<BlockChecker> checker;  // when streaming, at the same point
};

// Why an attempt's sink refused the response, for the choice of what comes next.
enum class Refusal {
    None,
    Status,      // not 2xx (a 5xx is worth another attempt)
    StartAgain,  // the server did not continue where the part ends
    Local,       // the file could not be created or written
    OutOfSpace,  // stopping to keep free space
    Mismatch,    // a block's digest differed
};

// Hashes and counts the body as the client delivers it, hands it to a
// background writer and reports progress. Runs on the thread that called
// download_file; the HTTP client calls it.
class FileSink final : public BodySink {
  public:
    FileSink(const fs::path& target, const ProgressFn& on_progress, const ResumePoint& resume,
             std::optional<CarriedDigest> carried, const StreamTo* stream)
        : target_(target),
          on_progress_(on_progress),
          resume_(resume),
          carried_(std::move(carried)),
          stream_(stream) {}
    ~FileSink() override {
        writer_.reset();  // before the file it writes to is closed
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void on_header(std::string_view name, std::string_view value) override {
        if (equal_nocase(name, "ETag"))
            etag_ = trim(value);
        else if (equal_nocase(name, "Last-Modified"))
            last_modified_ = trim(value);
        else if (equal_nocase(name, "Content-Range"))
            content_range_ = trim(value);
    }

    Status on_head(int status, std::optional<std::uint64_t> content_length) override {
        status_ = status;
        bool append = false;
        if (resume_.offset > 0 && status != 200) {
            // Only a 206 that continues exactly where the part ends can be
            // appended; any other answer to the range request starts afresh.
            const auto start = content_range_ ? content_range_start(*content_range_) : std::nullopt;
            if (status == 206 && start == resume_.offset) {
                append = true;
            } else if ((status >= 200 && status <= 299) || status == 416) {
                refusal_ = Refusal::StartAgain;
                return fail(fmt::format(texts::RANGE_REFUSED, net::status_text(status)));
            }
        }
        if (status < 200 || status > 299) {
            refusal_ = Refusal::Status;
            return fail(fmt::format(texts::HTTP_STATUS, net::status_text(status)));
        }
        // A weak tag cannot vouch for bytes, so it cannot make a range request safe.
        if (etag_ && !etag_->starts_with("W/") && !etag_->empty())
            validator_ = *etag_;
        else if (last_modified_)
            validator_ = *last_modified_;
        // A reader of what was published must be gone before it is rewritten.
        if (!append && stream_ != nullptr && stream_->prefix->published_any())
            stream_->prefix->restart();
        if (stream_ != nullptr)
            checker_.emplace(stream_->blocks);
        // Reading back the kept part needs the file open for reading too.
        const int flags = append ? O_RDWR | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        fd_ = ::open(target_.c_str(), flags, 0666);
        if (fd_ < 0) {
            refusal_ = Refusal::Local;
            return fail(
                fmt::format(texts::CANNOT_CREATE_FILE, display_path(target_), os_error(errno)));
        }
        if (append) {
            Status hashed = {};
            bool blocks_match = true;
            if (carried_ && carried_->bytes == resume_.offset &&
                carried_->checker.has_value() == checker_.has_value()) {
                hash_ = std::move(carried_->hash);
                if (checker_)
                    checker_ = std::move(carried_->checker);
                if (::lseek(fd_, static_cast<off_t>(resume_.offset), SEEK_SET) !=
                    static_cast<off_t>(resume_.offset))
                    hashed = fail(os_error(errno));
            } else {
                hashed = read_back(fd_, resume_.offset, hash_, checker_ ? &*checker_ : nullptr,
                                   blocks_match);
            }
            if (!hashed) {
                refusal_ = Refusal::StartAgain;
                return fail(fmt::format(texts::CANNOT_READ_KEPT_PART, display_path(target_),
                                        hashed.error()));
            }
            if (!blocks_match) {
                refusal_ = Refusal::StartAgain;
                return fail(
                    fmt::format(texts::KEPT_BLOCKS_MISMATCH, checker_->mismatch().block + 1));
            }
            if (stream_ != nullptr) {
                // The kept part is on disk and checked: it is the reader's first.
                stream_->prefix->set_written(resume_.offset);
                stream_->prefix->set_checked(checker_->checked());
            }
            // Whatever lay beyond the kept part goes.
            if (::ftruncate(fd_, static_cast<off_t>(resume_.offset)) != 0) {
                refusal_ = Refusal::Local;
                return fail(fmt::format(texts::WRITE_ERROR, os_error(errno)));
            }
            start_ = received_ = submitted_ = resume_.offset;
        }
        total_ = content_length ? start_ + *content_length : 0;
        head_accepted_ = true;
        BackgroundWriter::WrittenFn on_written;
        if (stream_ != nullptr)
            on_written = [prefix = stream_->prefix](std::uint64_t end) {
                prefix->set_written(end);
            };
        writer_.emplace(fd_, start_, std::move(on_written));
        block_ = writer_->acquire();
        return {};
    }

    Status on_body(std::span<const std::uint8_t> chunk) override {
        // A failed write shows with the next piece after it.
        if (std::string failure = writer_->error(); !failure.empty()) {
            refusal_ = Refusal::Local;
            return fail(fmt::format(texts::WRITE_ERROR, failure));
        }
        std::span<const std::uint8_t> rest = chunk;
        while (!rest.empty()) {
            const std::size_t take = std::min(rest.size(), BLOCK_BYTES - block_.size());
            block_.insert(block_.end(), rest.begin(), rest.begin() + static_cast<long>(take));
            rest = rest.subspan(take);
            if (block_.size() == BLOCK_BYTES) {
                if (auto room = check_free_space(); !room)
                    return room;
                submitted_ += block_.size();
                writer_->submit(std::move(block_));
                block_ = writer_->acquire();
            }
        }
        hash_.update(chunk.data(), chunk.size());
        if (checker_) {
            if (!checker_->feed(chunk))
                return block_mismatch();
            stream_->prefix->set_checked(checker_->checked());
            // Checked bytes are handed on once written: they do not wait
            // in a block that is not full for the rest of the body.
            if (checker_->checked() > submitted_ && !block_.empty()) {
                submitted_ += block_.size();
                writer_->submit(std::move(block_));
                block_ = writer_->acquire();
            }
        }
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
            return fail(std::string(texts::FLUSH_WITHOUT_HEAD));
        }
        writer_->submit(std::move(block_));
        writer_->finish();
        if (std::string failure = writer_->error(); !failure.empty())
            return fail(fmt::format(texts::FLUSH_ERROR, failure));
        writer_.reset();
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            return fail(fmt::format(texts::FLUSH_ERROR, os_error(errno)));
        if (checker_) {
            if (!checker_->finish())
                return fail(std::move(block_mismatch().error()));
            stream_->prefix->set_checked(checker_->checked());
        }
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

    // After a failed attempt: the digest of everything this attempt left in
    // the file, for the next attempt of the call.
    std::optional<CarriedDigest> take_digest() {
        if (!head_accepted_)
            return std::move(carried_);
        return CarriedDigest{std::move(hash_), received_, std::move(checker_)};
    }

    Refusal refusal() const { return refusal_; }
    int status() const { return status_; }
    // The validator of the response's bytes (strong ETag, else Last-Modified).
    const std::string& validator() const { return validator_; }
    // Whether the response's bytes went after a kept part, and where the
    // response's body began in the file.
    std::uint64_t start() const { return start_; }
    std::uint64_t received() const { return received_; }
    bool head_accepted() const { return head_accepted_; }

  private:
    Status block_mismatch() {
        refusal_ = Refusal::Mismatch;
        const BlockChecker::Mismatch& m = checker_->mismatch();
        log::target(log::DOWNLOADER)
            .warn(texts::BLOCK_MISMATCH, display_path(target_.filename()), m.block + 1,
                  stream_->blocks.sha256.size(), stream_->blocks.size);
        return fail(fmt::format(texts::DIGEST_MISMATCH, m.expected, m.actual));
    }

    // Fails when writing the next block, with everything still waiting for
    // the writer counted as written, would leave less than the reserve free
    // (free_space_reserve).
    Status check_free_space() {
        struct statvfs fs_info {};
        if (::fstatvfs(fd_, &fs_info) != 0)
            return {};  // no figures: the writes themselves report a full disk
        const std::uint64_t size = std::uint64_t{fs_info.f_blocks} * fs_info.f_frsize;
        const std::uint64_t reserve = free_space_reserve(size);
        const std::uint64_t free = std::uint64_t{fs_info.f_bavail} * fs_info.f_frsize;
        const std::uint64_t unwritten = std::uint64_t{MAX_BLOCKS} * BLOCK_BYTES;
        if (free >= unwritten && free - unwritten >= reserve)
            return {};
        refusal_ = Refusal::OutOfSpace;
        const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
        return fail(fmt::format(texts::NOT_ENOUGH_SPACE, mebibytes(free), display_path(dir),
                                mebibytes(reserve)));
    }

    const fs::path& target_;
    const ProgressFn& on_progress_;
    const ResumePoint resume_;
    std::optional<CarriedDigest> carried_;
    const StreamTo* stream_;
    std::optional<BlockChecker> checker_;
    Refusal refusal_ = Refusal::None;
    int status_ = 0;
    std::optional<std::string> etag_;
    std::optional<std::string> last_modified_;
    std::optional<std::string> content_range_;
    std::string validator_;
    bool head_accepted_ = false;
    std::uint64_t start_ = 0;
    int fd_ = -1;
    Sha256 hash_;
    std::uint64_t received_ = 0;
    std::uint64_t submitted_ = 0;  // end of what went to the writer
    std::uint64_t total_ = 0;
    std::vector<std::uint8_t> block_;         // received, not yet handed to the writer
    std::optional<BackgroundWriter> writer_;  // from the head on
};

// One request: the rest of a kept part when there is one, else the whole
// file. On success the file holds the whole body and the call returns its
// digest; failures say whether another attempt may help. Only bytes beyond
// the `held_before` already in the file count as new: a server that cuts
// every attempt at the same place makes no progress.
struct AttemptOutcome {
    Result<std::string> digest;
    bool transient = false;    // another attempt may succeed
    bool start_again = false;  // retry at once from zero
    std::uint64_t new_bytes = 0;
    std::string validator;  // of the bytes now in the file, if any
    std::optional<CarriedDigest> carried;
    std::string cause;      // the transport's own words, for the log
    bool mismatch = false;  // a block differed: the file is gone
};

AttemptOutcome attempt(net::HttpClient& client, std::string_view url, const fs::path& target,
                       const fs::path& record_path, std::string_view expected_sha256,
                       const ProgressFn& on_progress, const ResumePoint& resume,
                       std::uint64_t held_before, std::optional<CarriedDigest> carried,
                       const StreamTo* stream) {
    AttemptOutcome out;
    std::vector<std::string> headers;
    if (resume.offset > 0) {
        headers.push_back(fmt::format("Range: bytes={}-", resume.offset));
        headers.push_back(fmt::format("If-Range: {}", resume.validator));
    }
    FileSink sink(target, on_progress, resume, std::move(carried), stream);
    // The record is written with the head, before any byte of the body, so a
    // launcher killed mid-way leaves a part that the next run can continue.
    struct RecordingSink final : BodySink {
        FileSink& inner;
        const fs::path& record_path;
        ResumeRecord record;
        RecordingSink(FileSink& inner, const fs::path& record_path, ResumeRecord record)
            : inner(inner), record_path(record_path), record(std::move(record)) {}
        void on_header(std::string_view name, std::string_view value) override {
            inner.on_header(name, value);
        }
        Status on_head(int status, std::optional<std::uint64_t> length) override {
            Status accepted = inner.on_head(status, length);
            if (accepted) {
                record.validator = inner.validator();
                if (record.validator.empty())
                    remove_quietly(record_path);
                else
                    write_record(record_path, record);
            }
            return accepted;
        }
        Status on_body(std::span<const std::uint8_t> chunk) override {
            return inner.on_body(chunk);
        }
    } recording(sink, record_path,
                ResumeRecord{std::string(url), std::string(expected_sha256), {}});

    auto got = client.get(url, recording, headers);
    if (!got)
        out.cause = got.error().cause;
    // Without an accepted head the file is as it was, and so is its validator.
    out.validator = resume.validator;
    auto count_new = [&] {
        if (!sink.head_accepted())
            return;
        out.new_bytes = sink.received() > held_before ? sink.received() - held_before : 0;
        out.validator = sink.validator();
    };
    if (!got) {
        switch (got.error().kind) {
            case HttpError::Kind::Builder:
            case HttpError::Kind::Redirect:
                out.digest = fail(fmt::format(texts::REQUEST_FAILED, got.error().text));
                return out;
            case HttpError::Kind::Request:
                out.digest = fail(fmt::format(texts::REQUEST_FAILED, got.error().text));
                out.transient = got.error().transient;
                out.carried = sink.take_digest();
                return out;
            case HttpError::Kind::Body:
                sink.keep_partial();
                count_new();
                out.carried = sink.take_digest();
                out.digest = fail(fmt::format(texts::STREAM_ERROR, got.error().text));
                out.transient = true;
                return out;
            case HttpError::Kind::Sink:
                switch (sink.refusal()) {
                    case Refusal::OutOfSpace:
                        sink.abandon();
                        remove_quietly(target);
                        remove_quietly(record_path);
                        break;
                    case Refusal::Mismatch:
                        sink.abandon();
                        remove_quietly(target);
                        remove_quietly(record_path);
                        out.mismatch = true;
                        break;
                    case Refusal::StartAgain:
                        out.start_again = true;
                        break;
                    case Refusal::Status:
                        out.transient = sink.status() >= 500 && sink.status() <= 599;
                        count_new();
                        out.carried = sink.take_digest();
                        break;
                    case Refusal::Local:
                    case Refusal::None:
                        sink.keep_partial();
                        count_new();
                        break;
                }
                out.digest = fail(std::move(got.error().text));
                return out;
        }
    }
    out.digest = sink.finish();
    if (!out.digest && sink.refusal() == Refusal::Mismatch) {
        remove_quietly(target);
        remove_quietly(record_path);
        out.mismatch = true;
        return out;
    }
    count_new();
    return out;
}

Status download_once(net::HttpClient& client, std::string_view url, const fs::path& target,
                     std::string_view expected_sha256, const ProgressFn& on_progress,
                     const WaitFn& wait, const StreamTo* stream);

}  // namespace

Status download_file(net::HttpClient& client, std::string_view url, const fs::path& target,
                     std::string_view expected_sha256, const ProgressFn& on_progress) {
    return download_file(client, url, target, expected_sha256, on_progress,
                         [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); });
}

Status download_file(net::HttpClient& client, std::string_view url, const fs::path& target,
                     std::string_view expected_sha256, const ProgressFn& on_progress,
                     const WaitFn& wait) {
    return download_file(client, url, target, expected_sha256, on_progress, wait, nullptr);
}

Status download_file(net::HttpClient& client, std::string_view url, const fs::path& target,
                     std::string_view expected_sha256, const ProgressFn& on_progress,
                     const StreamTo& stream) {
    return download_file(
        client, url, target, expected_sha256, on_progress,
        [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }, &stream);
}

Status download_file(net::HttpClient& client, std::string_view url, const fs::path& target,
                     std::string_view expected_sha256, const ProgressFn& on_progress,
                     const WaitFn& wait, const StreamTo* stream) {
    if (stream != nullptr && (stream->blocks.size == 0 || !stream->prefix))
        stream = nullptr;
    Status done = download_once(client, url, target, expected_sha256, on_progress, wait, stream);
    if (stream != nullptr) {
        if (done)
            stream->prefix->end();
        else
            stream->prefix->fail(done.error());
    }
    return done;
}

namespace {

Status download_once(net::HttpClient& client, std::string_view url, const fs::path& target,
                     std::string_view expected_sha256, const ProgressFn& on_progress,
                     const WaitFn& wait, const StreamTo* stream) {
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return fail(
                fmt::format(texts::CANNOT_CREATE_DIRECTORY, display_path(parent), os_error(ec)));
        }
    }

    // A part kept for another file or digest only takes room: it goes first.
    const fs::path record_path = record_path_of(target);
    ResumePoint resume;
    if (std::error_code ec; fs::exists(record_path, ec)) {
        auto record = read_record(record_path);
        const std::uint64_t size = fs::file_size(target, ec);
        if (record && record->url == url && record->sha256 == expected_sha256 &&
            !record->validator.empty() && !ec) {
            resume = ResumePoint{size, record->validator};
        } else {
            if (fs::is_regular_file(fs::symlink_status(target, ec)))
                remove_quietly(target);
            remove_quietly(record_path);
        }
    }

    auto& log = log::target(log::DOWNLOADER);
    if (resume.offset > 0)
        log.info(texts::RESUMING, url, resume.offset);
    int without_progress = 0;
    std::optional<CarriedDigest> carried;
    for (;;) {
        std::error_code size_error;
        std::uint64_t held = fs::file_size(target, size_error);
        if (size_error)
            held = 0;
        AttemptOutcome outcome = attempt(client, url, target, record_path, expected_sha256,
                                         on_progress, resume, held, std::move(carried), stream);
        if (outcome.digest) {
            remove_quietly(record_path);
            const std::string& actual = *outcome.digest;
            if (actual != expected_sha256) {
                remove_quietly(target);
                return fail(fmt::format(texts::DIGEST_MISMATCH, expected_sha256, actual));
            }
            return {};
        }
        const std::string& error = outcome.digest.error();
        carried = std::move(outcome.carried);
        // The bytes the file holds now: where the next attempt starts.
        std::error_code ec;
        std::uint64_t kept = fs::file_size(target, ec);
        if (ec)
            kept = 0;
        // The transport's reason goes on an entry of its own right after the
        // one that shows the error's fixed text.
        const auto log_cause = [&] {
            if (!outcome.cause.empty())
                log.warn("{}", net::cause_text(outcome.cause));
        };
        if (outcome.start_again) {
            log.warn(texts::STARTING_AGAIN, url, error);
            resume = {};
            continue;
        }
        const bool last = outcome.mismatch || !outcome.transient ||
                          (outcome.new_bytes < PROGRESS_BYTES &&
                           without_progress + 1 >= MAX_ATTEMPTS_WITHOUT_PROGRESS);
        if (last) {
            // The caller shows the error; the cause is only known here.
            if (!outcome.cause.empty()) {
                log.warn(texts::GIVING_UP, url, kept, error);
                log_cause();
            }
            return fail(error);
        }
        if (outcome.new_bytes >= PROGRESS_BYTES) {
            without_progress = 0;
            log.warn(texts::TRYING_AGAIN, url, kept, error);
            log_cause();
        } else {
            const std::chrono::seconds pause = WAITS_WITHOUT_PROGRESS[without_progress++];
            log.warn(texts::TRYING_AGAIN_IN, url, kept, pause.count(), error);
            log_cause();
            wait(pause);
        }
        // The next attempt continues after the bytes now held, when the
        // server named a validator for them.
        resume = {};
        if (kept > 0 && !outcome.validator.empty())
            resume = ResumePoint{kept, outcome.validator};
    }
}

}  // namespace

}  // namespace zel::downloader
