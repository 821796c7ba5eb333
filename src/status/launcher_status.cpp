#include "status/launcher_status.h"

#include <utility>

namespace zel {

void LauncherStatus::set_message(std::string_view message) {
    write([&] { message_.assign(message); });
}

void LauncherStatus::set_progress(float progress) {
    write([&] { progress_ = progress; });
}

void LauncherStatus::set_error(std::string_view error) {
    write([&] { error_.emplace(error); });
}

void LauncherStatus::mark_finished() {
    write([&] { finished_ = true; });
}

StatusSnapshot LauncherStatus::snapshot() const {
    std::lock_guard lock(mutex_);
    if (broken_) {
        return StatusSnapshot{"Error", -1.0f, std::nullopt, true};
    }
    return StatusSnapshot{message_, progress_, error_, finished_};
}

ProgressCallback single_download_progress(StatusRef status) {
    return [status = std::move(status)](std::uint64_t received, std::uint64_t total) {
        if (total != 0) {
            status->set_progress(static_cast<float>(received) / static_cast<float>(total));
        }
    };
}

ProgressCallback overall_download_progress(StatusRef status, std::uint64_t offset,
                                           std::uint64_t grand_total) {
    return
        [status = std::move(status), offset, grand_total](std::uint64_t received, std::uint64_t) {
            if (grand_total != 0) {
                // Wrapping add, as the unsigned sum of the two counts.
                status->set_progress(static_cast<float>(offset + received) /
                                     static_cast<float>(grand_total));
            }
        };
}

}  // namespace zel
