// A download's checked front handed to a reader on another thread while the
// download goes on: the downloader publishes how far the file holds bytes
// whose blocks have matched (and have been written), and the reader reads the
// file through its own descriptor, never past that point.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/byte_source.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace zel::downloader {

// Shared by the downloader (which publishes) and one reader. Thread-safe.
class VerifiedPrefix {
  public:
    // Downloader side. The published end is the lesser of the end of the
    // blocks that matched and the end of what was written to the file; it
    // never goes back.
    void set_checked(std::uint64_t end);
    void set_written(std::uint64_t end);
    // Whether any byte has been published.
    bool published_any() const;
    // The whole file's digest has matched: the stream ends at the published end.
    void end();
    // The file is about to be written again from an earlier point: the stream
    // ends with an error, and this returns only once no read is running, so
    // that no reader ever sees a byte being rewritten.
    void restart();
    // The download failed: the stream ends with `reason`.
    void fail(std::string reason);

    // Reader side: stops the reader's waiting; reads fail from then on.
    void cancel();

    // The reader's view, for VerifiedFileSource.
    struct Grant {
        std::uint64_t bytes = 0;  // readable from the position asked for; 0 at the end
    };
    // Waits until bytes beyond `position` are published or the stream ended;
    // marks a read as running when it grants bytes (see done_reading()).
    Result<Grant> wait_beyond(std::uint64_t position);
    void done_reading();

  private:
    enum class State { Open, Ended, Restarted, Failed, Cancelled };
    std::uint64_t published_locked() const { return checked_ < written_ ? checked_ : written_; }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t checked_ = 0;
    std::uint64_t written_ = 0;
    State state_ = State::Open;
    std::string reason_;
    bool reading_ = false;
};

// Reads the checked front of the file being downloaded to `path`, blocking
// until more is checked. Fails once the download failed or started again,
// and after cancel().
class VerifiedFileSource final : public ByteSource {
  public:
    VerifiedFileSource(std::shared_ptr<VerifiedPrefix> prefix, std::filesystem::path path);

    [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out) override;
    // From any thread: a read waiting or to come fails.
    void cancel() { prefix_->cancel(); }
    // How many bytes reads have returned.
    std::uint64_t position() const { return position_; }

  private:
    std::shared_ptr<VerifiedPrefix> prefix_;
    std::filesystem::path path_;
    UniqueFd fd_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
};

}  // namespace zel::downloader
