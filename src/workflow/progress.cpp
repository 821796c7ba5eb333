/*
 * Turns the downloader's progress reports into the status record's bar and the line under it, and
 * measures finished downloads for the log. Each adapter wraps a TransferLine, which opens the
 * record's line when it is built and clears it when it is destroyed. Every report passes through
 * that line's TransferMeter, whose smoothed rate goes to `set_progress` when a bar fraction is
 * known and to `set_transfer` otherwise. DownloadMeasure reads the same injectable clock once at
 * construction and again when asked for elapsed seconds.
 */
#include "workflow/progress.h"

#include <cmath>
#include <memory>
#include <utility>

namespace zel {

namespace {

double seconds(TransferMeter::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One download's line in the record: measured with every report, taken away
// when the download's callback is gone.
class TransferLine {
  public:
    TransferLine(StatusRef status, std::string_view label, TransferClock now)
        : status_(std::move(status)), now_(std::move(now)) {
        status_->start_transfer(label, now_());
    }
    TransferLine(const TransferLine&) = delete;
    TransferLine& operator=(const TransferLine&) = delete;
    ~TransferLine() { status_->clear_transfer(); }

    DownloadTransfer update(std::uint64_t received, std::uint64_t total) {
        return meter_.update(received, total, now_());
    }
    LauncherStatus& status() const { return *status_; }

  private:
    StatusRef status_;
    TransferClock now_;
    TransferMeter meter_;
};

}  // namespace

DownloadTransfer TransferMeter::update(std::uint64_t received, std::uint64_t total,
                                       Clock::time_point now) {
    // The first report, or a count below the last one, starts the measuring again: the start and
    // the sample are moved to this report, and a rate of -1 means no rate has been measured yet.
    if (!started_ || received < last_bytes_) {
        started_ = true;
        start_at_ = sample_at_ = now;
        start_bytes_ = sample_bytes_ = received;
        rate_ = -1.0;
    }
    last_bytes_ = received;
    // A new rate is measured only once SAMPLE_INTERVAL has passed since the last sample. Reports
    // in between change only the counts, not the rate.
    if (const auto since = now - sample_at_; since >= SAMPLE_INTERVAL) {
        const double dt = seconds(since);
        // No underflow: after the reset above, `sample_bytes_` is at most `last_bytes_`, which is
        // at most `received`.
        const double rate = static_cast<double>(received - sample_bytes_) / dt;
        // The first sample takes the rate as measured. Later ones move a share 1 - exp(-dt/3)
        // towards it: with dt 0.5 s that is about 0.154, so 1000 B/s and a new 2000 B/s give about
        // 1154 B/s.
        rate_ =
            rate_ < 0 ? rate : rate_ + (1 - std::exp(-dt / seconds(SMOOTHING))) * (rate - rate_);
        sample_at_ = now;
        sample_bytes_ = received;
    }
    // The rate counts as settled only when it is positive, SETTLING has passed since the start,
    // and bytes beyond the start count have arrived.
    return DownloadTransfer{
        .done = received,
        .total = total,
        .bytes_per_second = rate_,
        .rate_settled = rate_ > 0 && now - start_at_ >= SETTLING && received > start_bytes_,
        .reported_at = now,
    };
}

downloader::ProgressFn single_download_progress(StatusRef status, std::string_view label,
                                                TransferClock now) {
    // TransferLine cannot be copied, so the callback shares it through a shared_ptr. The line is
    // cleared only when the last copy of the callback is destroyed.
    return [line = std::make_shared<TransferLine>(std::move(status), label, std::move(now))](
               std::uint64_t received, std::uint64_t total) {
        const DownloadTransfer transfer = line->update(received, total);
        // A total of 0 gives no fraction, so the bar is left as it is and only the line is
        // updated.
        if (total != 0) {
            line->status().set_progress(static_cast<float>(received) / static_cast<float>(total),
                                        transfer);
        } else {
            line->status().set_transfer(transfer);
        }
    };
}

downloader::ProgressFn overall_download_progress(StatusRef status, std::uint64_t offset,
                                                 std::uint64_t grand_total, std::string_view label,
                                                 TransferClock now) {
    return [line = std::make_shared<TransferLine>(std::move(status), label, std::move(now)), offset,
            grand_total](std::uint64_t received, std::uint64_t total) {
        const DownloadTransfer transfer = line->update(received, total);
        if (grand_total != 0) {
            // Wrapping add, as the unsigned sum of the two counts.
            line->status().set_progress(
                static_cast<float>(offset + received) / static_cast<float>(grand_total), transfer);
        } else {
            line->status().set_transfer(transfer);
        }
    };
}

// `now_` is declared before `start_`, so it is already set when `start_` reads it.
DownloadMeasure::DownloadMeasure(TransferClock now) : now_(std::move(now)), start_(now_()) {}

std::uint64_t DownloadMeasure::bytes_of(const std::filesystem::path& file, std::uint64_t expected) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read reports the expected size instead of failing.
    return ec ? expected : size;
}

double DownloadMeasure::seconds() const {
    return zel::seconds(now_() - start_);
}

}  // namespace zel
