// The progress bar's share of a download and the line under it: adapters
// from the downloader's progress reports to the status record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "downloader/downloader.h"
#include "status/launcher_status.h"

namespace zel {

// A download's rate, smoothed over a few seconds from its progress reports
// (an exponential average of the rate between samples at least half a second
// apart), so the speed and the time left do not jump with every chunk.
class TransferMeter {
  public:
    using Clock = std::chrono::steady_clock;

    // Samples closer together than this say more about the chunking than the link.
    static constexpr std::chrono::milliseconds SAMPLE_INTERVAL{500};
    // How fast the average forgets: a change of rate shows two thirds after this.
    static constexpr std::chrono::seconds SMOOTHING{3};
    // The time left is told only after this much measuring.
    static constexpr std::chrono::seconds SETTLING{3};

    // `received` and `total` as the downloader reports them. Bytes held before
    // the first report (a resumed part) count as done but not towards the
    // rate; a count that goes back (the download started again) starts the
    // measuring anew.
    DownloadTransfer update(std::uint64_t received, std::uint64_t total, Clock::time_point now);

  private:
    bool started_ = false;
    Clock::time_point start_at_{};
    std::uint64_t start_bytes_ = 0;
    Clock::time_point sample_at_{};
    std::uint64_t sample_bytes_ = 0;
    std::uint64_t last_bytes_ = 0;
    double rate_ = -1.0;
};

// Both adapters also keep the download's line in the record (bytes, speed,
// time left) for as long as the returned callback exists: the last copy of it
// takes the line away, which for a callback handed straight to
// `download_file` is when that call returns.

// The clock a line's rate is measured on; a run passes its own.
using TransferClock = std::function<TransferMeter::Clock::time_point()>;

// Both name what the line's figures belong to with `label` (a display name,
// "Launcher"), and start the line at once, before the first byte.

// received / total, when total is not 0.
downloader::ProgressFn single_download_progress(StatusRef status, std::string_view label = {},
                                                TransferClock now = TransferMeter::Clock::now);

// (offset + received) / grand_total, when grand_total is not 0, so the bar runs
// once over all downloads of a run. The current download's total is ignored by
// the bar; the line shows this download alone.
downloader::ProgressFn overall_download_progress(StatusRef status, std::uint64_t offset,
                                                 std::uint64_t grand_total,
                                                 std::string_view label = {},
                                                 TransferClock now = TransferMeter::Clock::now);

// What a finished download's log entry tells: how many bytes the file holds
// and how long the download took, on the run's clock.
class DownloadMeasure {
  public:
    // Starts measuring now.
    explicit DownloadMeasure(TransferClock now);

    // The size of `file`, or `expected` when it cannot be read.
    static std::uint64_t bytes_of(const std::filesystem::path& file, std::uint64_t expected);
    // Seconds since the start.
    [[nodiscard]] double seconds() const;

  private:
    TransferClock now_;
    TransferMeter::Clock::time_point start_;
};

}  // namespace zel
