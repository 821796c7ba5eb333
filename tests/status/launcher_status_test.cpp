// The status record: one lock, and a writer that fails breaks it for good.
#include "status/launcher_status.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zel {

// Reaches the record's private writer to abort a change while the lock is held.
class LauncherStatusTestPeer {
  public:
    // The lambda throws inside `write`, so the exception leaves the record mid-change; the tests
    // below use this to put the record into its broken state.
    static void abort_write(LauncherStatus& status) {
        status.write([] { throw std::runtime_error("writer aborted"); });
    }
};

namespace {

// A record nobody has written to yet reads "Checking for updates...", progress -1, no error and
// not finished.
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
    status.set_progress(-1.0f);
    // Progress takes -1 as an ordinary value and stores it as given.
    EXPECT_EQ(status.snapshot().progress, -1.0f);

    // The last status line stays beside the error.
    status.set_error("Failed to download Java Runtime: boom");
    // Setting an error keeps the message and progress, and does not mark the record finished.
    EXPECT_EQ(status.snapshot(), (StatusSnapshot{"Downloading Java Runtime (1/3)...", -1.0f,
                                                 "Failed to download Java Runtime: boom", false}));
    // A fresh record is used so that finishing is seen apart from the error above: only the
    // finished flag changes.
    LauncherStatus done;
    done.mark_finished();
    EXPECT_EQ(done.snapshot(),
              (StatusSnapshot{"Checking for updates...", -1.0f, std::nullopt, true}));
}

// The download's line travels with the bar and goes on its own; the other
// writers leave it alone, so only the download that set it takes it away.
TEST(LauncherStatusTest, TransferTravelsWithTheBarAndGoesOnItsOwn) {
    LauncherStatus status;
    const DownloadTransfer transfer{
        .done = 48'200'000,
        .total = 148'000'000,
        .bytes_per_second = 6.1e6,
        .rate_settled = true,
        .reported_at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5)};
    status.set_message("Downloading Java Runtime (1/3)...");
    status.set_progress(0.25f, transfer);
    EXPECT_EQ(status.snapshot(), (StatusSnapshot{"Downloading Java Runtime (1/3)...", 0.25f,
                                                 std::nullopt, false, transfer}));

    // Neither a bare progress update nor a new message touches the transfer set alongside the
    // earlier progress.
    status.set_progress(0.3f);
    status.set_message("Downloading Backend (2/3)...");
    EXPECT_EQ(status.snapshot().transfer, transfer);

    DownloadTransfer unknown_total = transfer;
    // A total of 0 is stored as it stands; the record does not reject or reshape it.
    unknown_total.total = 0;
    status.set_transfer(unknown_total);
    EXPECT_EQ(status.snapshot(), (StatusSnapshot{"Downloading Backend (2/3)...", 0.3f, std::nullopt,
                                                 false, unknown_total}));

    status.clear_transfer();
    EXPECT_EQ(status.snapshot(),
              (StatusSnapshot{"Downloading Backend (2/3)...", 0.3f, std::nullopt, false}));
}

TEST(LauncherStatusTest, BrokenRecordHasNoTransfer) {
    LauncherStatus status;
    status.set_progress(0.5f, DownloadTransfer{.done = 1, .total = 2});
    EXPECT_THROW(LauncherStatusTestPeer::abort_write(status), std::runtime_error);
    // Once the record is broken, writing a transfer has no effect.
    status.set_transfer(DownloadTransfer{.done = 2, .total = 2});
    // The broken snapshot carries no transfer, even though one was set before the writer failed.
    EXPECT_EQ(status.snapshot(), (StatusSnapshot{"Error", -1.0f, std::nullopt, true}));
}

TEST(LauncherStatusTest, AbortedWriterBreaksTheRecordForGood) {
    LauncherStatus status;
    status.set_message("Installing Backend...");
    EXPECT_THROW(LauncherStatusTestPeer::abort_write(status), std::runtime_error);
    // Every write after the failure is ignored, so the record keeps this exact snapshot.
    const StatusSnapshot broken{"Error", -1.0f, std::nullopt, true};
    EXPECT_EQ(status.snapshot(), broken);
    status.set_message("later");
    status.set_progress(0.5f);
    status.set_error("later error");
    status.mark_finished();
    EXPECT_EQ(status.snapshot(), broken);
}

}  // namespace
}  // namespace zel
