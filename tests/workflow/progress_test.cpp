// The progress adapters: from the downloader's reports to the status record's bar.
#include "workflow/progress.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(ProgressAdapterTest, SingleDownload) {
    auto status = std::make_shared<LauncherStatus>();
    auto progress = single_download_progress(status);
    progress(50, 0);  // unknown total: nothing changes
    EXPECT_EQ(status->snapshot().progress, -1.0f);
    progress(50, 200);
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.25f);
    progress(300, 200);  // no clamping: readers clamp when they draw
    EXPECT_FLOAT_EQ(status->snapshot().progress, 1.5f);
}

TEST(ProgressAdapterTest, OverallRunsOnceOverAllDownloads) {
    auto status = std::make_shared<LauncherStatus>();
    overall_download_progress(status, 300, 0)(200, 1000);
    EXPECT_EQ(status->snapshot().progress, -1.0f);

    overall_download_progress(status, 300, 1000)(200,
                                                 999999);  // the download's own total is ignored
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.5f);

    // Sizes 100, 300, 600: the second download runs the bar from 0.1 to 0.4.
    auto second = overall_download_progress(status, 100, 1000);
    second(0, 300);
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.1f);
    second(300, 300);
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.4f);
}

TEST(ProgressAdapterTest, AdaptersKeepTheRecordAlive) {
    auto status = std::make_shared<LauncherStatus>();
    std::weak_ptr<LauncherStatus> watch = status;
    auto progress = overall_download_progress(status, 0, 10);
    status.reset();
    EXPECT_FALSE(watch.expired());
    progress(5, 10);
    EXPECT_FLOAT_EQ(watch.lock()->snapshot().progress, 0.5f);
}

}  // namespace
}  // namespace zel
