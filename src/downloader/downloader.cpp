// One verified download. The HTTP client pushes the body into a sink that
// writes each chunk to the target file, feeds the digest and counts; this file
// owns the order of the steps and their failure texts.
#include "downloader/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/sha256.h"
#include "platform/platform.h"

namespace zel::downloader {

namespace {

namespace fs = std::filesystem;
using version_check::BodySink;
using version_check::HttpError;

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
        if (status < 200 || status > 299)
            return fail(
                fmt::format("Download returned HTTP {}", version_check::status_text(status)));
        total_ = content_length.value_or(0);
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return fail(fmt::format("Cannot create file {}: {}", platform::display_path(target_),
                                    platform::os_error(errno)));
        }
        return {};
    }

    Status on_body(std::span<const std::uint8_t> chunk) override {
        const std::uint8_t* data = chunk.data();
        std::size_t left = chunk.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(fmt::format("Write error: {}", platform::os_error(errno)));
            }
            if (n == 0)
                return fail("Write error: failed to write whole buffer");
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        hash_.update(chunk.data(), chunk.size());
        received_ += chunk.size();
        if (on_progress_)
            on_progress_(received_, total_);
        return {};
    }

    // Ends the file; its close is where a late write failure would surface.
    Status finish() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0)
            return fail(fmt::format("Flush error: {}", platform::os_error(errno)));
        return {};
    }

    std::string hex_digest() { return hash_.hex_digest(); }

  private:
    const fs::path& target_;
    const ProgressFn& on_progress_;
    int fd_ = -1;
    Sha256 hash_;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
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
    if (auto finished = sink.finish(); !finished)
        return finished;

    const std::string actual = sink.hex_digest();
    if (actual != expected_sha256) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return fail(fmt::format("SHA256 mismatch: expected {}, got {}", expected_sha256, actual));
    }
    return {};
}

}  // namespace zel::downloader
