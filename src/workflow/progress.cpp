#include "workflow/progress.h"

namespace zel {

downloader::ProgressFn single_download_progress(StatusRef status) {
    return [status = std::move(status)](std::uint64_t received, std::uint64_t total) {
        if (total != 0) {
            status->set_progress(static_cast<float>(received) / static_cast<float>(total));
        }
    };
}

downloader::ProgressFn overall_download_progress(StatusRef status, std::uint64_t offset,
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
