// The status record and its two progress adapters.
#include "status/launcher_status.h"
#include "workflow/progress.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zel {

// Reaches the record's private writer to abort a change while the lock is held.
class LauncherStatusTestPeer {
  public:
    // The lambda throws inside write, so the exception leaves write while the change is under way;
    // AbortedWriterBreaksTheRecordForGood relies on this to reach the broken state.
    static void abort_write(LauncherStatus& status) {
        status.write([] { throw std::runtime_error("writer aborted"); });
    }
};

namespace {

// A new record already has a message, and its progress is -1.0f, the same value the adapters leave
// alone when a download's total is unknown.
TEST(LauncherStatusTest, FreshRecordSnapshot) {
    LauncherStatus status;
    EXPECT_EQ(status.snapshot(),
              (StatusSnapshot{"Checking for updates...", -1.0f, std::nullopt, false}));
}

TEST(LauncherStatusTest, EachWriterChangesOnlyItsField) {
    LauncherStatus status;
    status.set_message("Downloading Java Runtime (1/3)...");
    status.set_progress(0.25f);
    EXPECT_EQ(status.snapshot(),
              (StatusSnapshot{"Downloading Java Runtime (1/3)...", 0.25f, std::nullopt, false}));
    // Writing -1.0f is accepted like any other value and puts the progress back where a fresh
    // record has it.
    status.set_progress(-1.0f);
    EXPECT_EQ(status.snapshot().progress, -1.0f);

    // The last status line stays beside the error.
    status.set_error("Failed to download Java Runtime: boom");
    // set_error only fills the error, so the message and progress written before stay, and
    // finished stays false.
    EXPECT_EQ(status.snapshot(), (StatusSnapshot{"Downloading Java Runtime (1/3)...", -1.0f,
                                                 "Failed to download Java Runtime: boom", false}));
    // A second record, so mark_finished is seen to flip only finished on top of the fresh values.
    LauncherStatus done;
    done.mark_finished();
    EXPECT_EQ(done.snapshot(),
              (StatusSnapshot{"Checking for updates...", -1.0f, std::nullopt, true}));
}

TEST(LauncherStatusTest, AbortedWriterBreaksTheRecordForGood) {
    LauncherStatus status;
    status.set_message("Installing Backend...");
    EXPECT_THROW(LauncherStatusTestPeer::abort_write(status), std::runtime_error);
    // After the aborted write, the message reads "Error", the error stays empty and the record
    // counts as finished.
    const StatusSnapshot broken{"Error", -1.0f, std::nullopt, true};
    EXPECT_EQ(status.snapshot(), broken);
    // Every writer is tried after the abort, and the snapshot below shows none of them took
    // effect.
    status.set_message("later");
    status.set_progress(0.5f);
    status.set_error("later error");
    status.mark_finished();
    EXPECT_EQ(status.snapshot(), broken);
}

TEST(ProgressAdapterTest, SingleDownload) {
    auto status = std::make_shared<LauncherStatus>();
    auto progress = single_download_progress(status);
    // With a total of 0 the adapter writes nothing, so the progress stays at the fresh -1.0f.
    progress(50, 0);  // unknown total: nothing changes
    EXPECT_EQ(status->snapshot().progress, -1.0f);
    // The bar is done over total: 50 / 200 = 0.25.
    progress(50, 200);
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.25f);
    progress(300, 200);  // no clamping: readers clamp when they draw
    EXPECT_FLOAT_EQ(status->snapshot().progress, 1.5f);
}

// The overall adapter takes the bytes finished before this download and the size of the whole run,
// and writes (before + done) / run total.
TEST(ProgressAdapterTest, OverallRunsOnceOverAllDownloads) {
    auto status = std::make_shared<LauncherStatus>();
    // A run total of 0 writes nothing, whatever the download reports.
    overall_download_progress(status, 300, 0)(200, 1000);
    EXPECT_EQ(status->snapshot().progress, -1.0f);

    // (300 + 200) / 1000 = 0.5; the 999999 reported as the download's own total plays no part.
    overall_download_progress(status, 300, 1000)(200,
                                                 999999);  // the download's own total is ignored
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.5f);

    // Sizes 100, 300, 600: the second download runs the bar from 0.1 to 0.4.
    auto second = overall_download_progress(status, 100, 1000);
    // The second download starts after 100 of the 1000 bytes: (100 + 0) / 1000 = 0.1, and at its
    // end (100 + 300) / 1000 = 0.4.
    second(0, 300);
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.1f);
    second(300, 300);
    EXPECT_FLOAT_EQ(status->snapshot().progress, 0.4f);
}

TEST(ProgressAdapterTest, AdaptersKeepTheRecordAlive) {
    auto status = std::make_shared<LauncherStatus>();
    std::weak_ptr<LauncherStatus> watch = status;
    auto progress = overall_download_progress(status, 0, 10);
    // The callback holds its own shared reference, so dropping the test's pointer leaves the
    // record alive and still written: (0 + 5) / 10 = 0.5.
    status.reset();
    EXPECT_FALSE(watch.expired());
    progress(5, 10);
    EXPECT_FLOAT_EQ(watch.lock()->snapshot().progress, 0.5f);
}

}  // namespace
}  // namespace zel
