/*
 * Holds the launcher's status: message, progress, the current download transfer with its label, an
 * error and a finished flag. Each setter passes its change as a lambda to write(), and snapshot()
 * copies everything into one StatusSnapshot while holding mutex_.
 */
#include "status/launcher_status.h"

#include <utility>

namespace zel {

void LauncherStatus::set_message(std::string_view message) {
    write([&] { message_.assign(message); });
}

void LauncherStatus::set_progress(float progress) {
    write([&] { progress_ = progress; });
}

void LauncherStatus::set_progress(float progress, const DownloadTransfer& transfer) {
    write([&] {
        progress_ = progress;
        transfer_ = transfer;
    });
}

void LauncherStatus::set_transfer(const DownloadTransfer& transfer) {
    write([&] { transfer_ = transfer; });
}

void LauncherStatus::start_transfer(std::string_view label,
                                    std::chrono::steady_clock::time_point now) {
    write([&] {
        transfer_label_.assign(label);
        // Starts from a fresh DownloadTransfer with only reported_at set, so nothing from an
        // earlier transfer carries over.
        transfer_ = DownloadTransfer{.reported_at = now};
    });
}

void LauncherStatus::clear_transfer() {
    write([&] {
        transfer_.reset();
        transfer_label_.clear();
    });
}

void LauncherStatus::set_error(std::string_view error) {
    // A later error replaces an earlier one.
    write([&] { error_.emplace(error); });
}

void LauncherStatus::mark_finished() {
    write([&] { finished_ = true; });
}

StatusSnapshot LauncherStatus::snapshot() const {
    std::lock_guard lock(mutex_);
    // Once broken_ is set, the stored fields are ignored: the snapshot reads "Error", with
    // progress -1 and finished true.
    if (broken_) {
        return StatusSnapshot{"Error", -1.0f, std::nullopt, true};
    }
    return StatusSnapshot{message_, progress_, error_, finished_, transfer_, transfer_label_};
}

}  // namespace zel
