// The progress bar's share of a download: adapters from the downloader's
// progress reports to the status record.
#pragma once

#include <cstdint>

#include "downloader/downloader.h"
#include "status/launcher_status.h"

namespace zel {

// received / total, when total is not 0.
downloader::ProgressFn single_download_progress(StatusRef status);

// (offset + received) / grand_total, when grand_total is not 0, so the bar runs
// once over all downloads of a run. The current download's total is ignored.
downloader::ProgressFn overall_download_progress(StatusRef status, std::uint64_t offset,
                                                 std::uint64_t grand_total);

}  // namespace zel
