// The status record shared by the workflow (the only writer) and the window
// or console mode (readers, by polling snapshots). One lock guards all the
// fields; every operation holds it only for one copy or store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "status/window_frames.h"

namespace zel {

// The download under way, for the window's line under the bar. Plain
// numbers only: it is stored with every chunk a download delivers, so storing
// it must never allocate; the window makes the text.
struct DownloadTransfer {
    std::uint64_t done = 0;   // bytes held, those of a resumed part included
    std::uint64_t total = 0;  // the download's size; 0 when not known
    // Smoothed over a few seconds; negative until there was time to measure.
    double bytes_per_second = -1.0;
    // The rate has run long enough to tell the time left.
    bool rate_settled = false;
    // When the download last reported; a line that stops moving is stale.
    std::chrono::steady_clock::time_point reported_at{};
    bool operator==(const DownloadTransfer&) const = default;
};

struct StatusSnapshot {
    StatusSnapshot() = default;
    StatusSnapshot(std::string message, float progress, std::optional<std::string> error,
                   bool finished, std::optional<DownloadTransfer> transfer = std::nullopt,
                   std::string transfer_label = {})
        : message(std::move(message)),
          progress(progress),
          error(std::move(error)),
          finished(finished),
          transfer(transfer),
          transfer_label(std::move(transfer_label)) {}

    std::string message;
    float progress = -1.0f;
    std::optional<std::string> error;
    bool finished = false;
    // Present only while a download runs.
    std::optional<DownloadTransfer> transfer;
    // What the download's figures belong to ("Application"); empty when not told.
    std::string transfer_label;
    bool operator==(const StatusSnapshot&) const = default;
};

class LauncherStatus {
  public:
    LauncherStatus() = default;
    LauncherStatus(const LauncherStatus&) = delete;
    LauncherStatus& operator=(const LauncherStatus&) = delete;

    void set_message(std::string_view message);
    void set_progress(float progress);
    // The bar and the download's line together, under one hold of the lock.
    void set_progress(float progress, const DownloadTransfer& transfer);
    // The download's line alone, for a download whose share is not known.
    void set_transfer(const DownloadTransfer& transfer);
    // A download of `label` begins at `now`, before any byte has arrived, so
    // that a server that stays silent from the start shows as one.
    void start_transfer(std::string_view label, std::chrono::steady_clock::time_point now);
    // No download runs any more: the line and its label go.
    void clear_transfer();
    void set_error(std::string_view error);
    void mark_finished();

    // All the fields under one hold of the lock. A record broken by a writer
    // that was aborted while holding the lock reads as a finished "Error".
    StatusSnapshot snapshot() const;

    // Shared by the window's thread and a relaunch of the workflow.
    WindowFrames& window_frames() { return window_frames_; }

  private:
    friend class LauncherStatusTestPeer;

    // Runs `change` under the lock. Should it throw, the record is marked
    // broken and the exception goes on.
    template <class Change>
    void write(Change&& change) {
        std::lock_guard lock(mutex_);
        if (broken_) {
            return;
        }
        // Cleared only when the change completed; an exception leaves the record in doubt.
        broken_ = true;
        std::forward<Change>(change)();
        broken_ = false;
    }

    mutable std::mutex mutex_;
    bool broken_ = false;
    std::string message_ = "Checking for updates...";
    float progress_ = -1.0f;
    std::optional<std::string> error_;
    bool finished_ = false;
    std::optional<DownloadTransfer> transfer_;
    std::string transfer_label_;
    WindowFrames window_frames_;
};

using StatusRef = std::shared_ptr<LauncherStatus>;

}  // namespace zel
