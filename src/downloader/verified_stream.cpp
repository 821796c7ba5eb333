/*
 * Shares a download's checked front with one reader thread through VerifiedPrefix. The downloader
 * raises the checked and written ends, then ends, fails or restarts the stream; each change is
 * made under the mutex and announced to every waiter. VerifiedFileSource::read takes a grant from
 * wait_beyond, which marks a read as running, reads the file with pread and clears the mark
 * through done_reading. restart waits for that mark to clear, so the file is rewritten only after
 * any granted read has finished.
 */
#include "downloader/verified_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "downloader/texts.h"

namespace zel::downloader {

void VerifiedPrefix::set_checked(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        // Taking the maximum keeps the end from going back when a smaller value arrives later.
        checked_ = std::max(checked_, end);
    }
    changed_.notify_all();
}

void VerifiedPrefix::set_written(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        written_ = std::max(written_, end);
    }
    changed_.notify_all();
}

bool VerifiedPrefix::published_any() const {
    std::lock_guard lock(mutex_);
    return published_locked() > 0;
}

void VerifiedPrefix::end() {
    {
        std::lock_guard lock(mutex_);
        // Only an open stream ends normally; a restarted, failed or cancelled one keeps its error.
        if (state_ == State::Open)
            state_ = State::Ended;
    }
    changed_.notify_all();
}

void VerifiedPrefix::restart() {
    std::unique_lock lock(mutex_);
    if (state_ == State::Open || state_ == State::Ended)
        state_ = State::Restarted;
    changed_.notify_all();
    // Waits, with the lock released, until done_reading clears reading_; the notify above also
    // wakes a reader blocked in wait_beyond, which then returns the restart error.
    changed_.wait(lock, [this] { return !reading_; });
}

void VerifiedPrefix::fail(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // A failure after end, restart or cancel is ignored, so only the first reason is kept.
        if (state_ == State::Open) {
            state_ = State::Failed;
            reason_ = std::move(reason);
        }
    }
    changed_.notify_all();
}

void VerifiedPrefix::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Open || state_ == State::Ended)
            state_ = State::Cancelled;
    }
    changed_.notify_all();
}

Result<VerifiedPrefix::Grant> VerifiedPrefix::wait_beyond(std::uint64_t position) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return published_locked() > position || state_ != State::Open; });
    // The state is tested before the published end, so after a restart, failure or cancel even
    // bytes already published are refused.
    switch (state_) {
        case State::Restarted:
            return zel::fail(std::string(texts::STREAM_RESTARTED));
        case State::Failed:
            return zel::fail(fmt::format(texts::STREAM_FAILED, reason_));
        case State::Cancelled:
            return zel::fail(std::string(texts::STREAM_CANCELLED));
        case State::Open:
        case State::Ended:
            break;
    }
    const std::uint64_t published = published_locked();
    if (published <= position)
        return Grant{0};  // ended
    // Set under the same lock as the grant, so a restart that follows waits for this read. For
    // published 4096 and position 1000 the grant is 3096 bytes.
    reading_ = true;
    return Grant{published - position};
}

void VerifiedPrefix::done_reading() {
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
    }
    changed_.notify_all();
}

VerifiedFileSource::VerifiedFileSource(std::shared_ptr<VerifiedPrefix> prefix,
                                       std::filesystem::path path)
    : prefix_(std::move(prefix)), path_(std::move(path)) {}

Result<std::size_t> VerifiedFileSource::read(std::span<std::uint8_t> out) {
    if (failed_)
        return fail(std::string(texts::STREAM_CANCELLED));
    // An empty buffer returns before asking for a grant, so no read is marked as running.
    if (out.empty())
        return 0;
    auto grant = prefix_->wait_beyond(position_);
    if (!grant) {
        failed_ = true;
        return fail(std::move(grant.error()));
    }
    if (grant->bytes == 0)
        return 0;
    // From here until done_reading() the downloader does not rewrite the file.
    struct Reading {
        VerifiedPrefix& prefix;
        // Clears the running read on every return below, errors included.
        ~Reading() { prefix.done_reading(); }
    } reading{*prefix_};
    if (!fd_.valid()) {
        // Opened lazily on the first granted read, once bytes of the file have been published.
        fd_ = UniqueFd(open_retrying(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_.valid()) {
            failed_ = true;
            return fail(
                fmt::format(texts::CANNOT_READ_DOWNLOAD, display_path(path_), os_error(errno)));
        }
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), grant->bytes));
    for (;;) {
        // Reading at the reader's own position leaves the descriptor's offset untouched; a short
        // read is returned as is, and the caller reads again for the rest.
        const ssize_t n = ::pread(fd_.get(), out.data(), want, static_cast<off_t>(position_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed_ = true;
            return fail(fmt::format(texts::CANNOT_READ_DOWNLOAD, display_path(path_),
                                    n < 0 ? os_error(errno) : std::string("the file is shorter")));
        }
        position_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

}  // namespace zel::downloader
