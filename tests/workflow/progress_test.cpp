// The progress adapters: from the downloader's reports to the status record's
// bar and the line under it, with the rate smoothed over a few seconds.
#include "workflow/progress.h"

#include <gtest/gtest.h>

#include <functional>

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

using namespace std::chrono_literals;
using Clock = TransferMeter::Clock;

// Feeds `meter` a link of `bytes_per_second` from `from` for `duration`, one
// report every 100 ms, and returns the last report's view.
DownloadTransfer feed(TransferMeter& meter, std::uint64_t& received, std::uint64_t total,
                      Clock::time_point& now, double bytes_per_second,
                      std::chrono::milliseconds duration) {
    DownloadTransfer last;
    for (auto elapsed = 0ms; elapsed < duration; elapsed += 100ms) {
        now += 100ms;
        received += static_cast<std::uint64_t>(bytes_per_second / 10);
        last = meter.update(received, total, now);
    }
    return last;
}

TEST(TransferMeterTest, SteadyLinkMeasuresItsRateAndSettlesAfterAFewSeconds) {
    TransferMeter meter;
    Clock::time_point now{};
    std::uint64_t received = 16'384;
    DownloadTransfer first = meter.update(received, 100'000'000, now);
    EXPECT_EQ(first.done, 16'384u);
    EXPECT_EQ(first.total, 100'000'000u);
    EXPECT_LT(first.bytes_per_second, 0) << "nothing measured yet";
    EXPECT_FALSE(first.rate_settled);
    EXPECT_EQ(first.reported_at, now);

    DownloadTransfer early = feed(meter, received, 100'000'000, now, 1e6, 400ms);
    EXPECT_LT(early.bytes_per_second, 0) << "a chunk or two say nothing of the link";
    DownloadTransfer measured = feed(meter, received, 100'000'000, now, 1e6, 100ms);
    EXPECT_DOUBLE_EQ(measured.bytes_per_second, 1e6);
    EXPECT_FALSE(measured.rate_settled);

    DownloadTransfer before = feed(meter, received, 100'000'000, now, 1e6, 2400ms);
    EXPECT_FALSE(before.rate_settled) << "2.9 s";
    DownloadTransfer settled = feed(meter, received, 100'000'000, now, 1e6, 100ms);
    EXPECT_TRUE(settled.rate_settled) << "3 s";
    EXPECT_NEAR(settled.bytes_per_second, 1e6, 1);
    EXPECT_EQ(settled.done, received);
    EXPECT_EQ(settled.reported_at, now);
}

// A resumed part counts as done at once, but the rate is that of the bytes
// arriving now, not of the part held before.
TEST(TransferMeterTest, ResumedBytesCountAsDoneButNotTowardsTheRate) {
    TransferMeter meter;
    Clock::time_point now{};
    std::uint64_t received = 50'000'000;
    EXPECT_EQ(meter.update(received, 148'000'000, now).done, 50'000'000u);
    DownloadTransfer t = feed(meter, received, 148'000'000, now, 2e6, 4s);
    EXPECT_EQ(t.done, 58'000'000u);
    EXPECT_NEAR(t.bytes_per_second, 2e6, 1);
    EXPECT_TRUE(t.rate_settled);
}

// A link that speeds up: the rate follows over seconds, not in one jump.
TEST(TransferMeterTest, RateFollowsAChangeSmoothly) {
    TransferMeter meter;
    Clock::time_point now{};
    std::uint64_t received = 0;
    meter.update(received, 0, now);
    feed(meter, received, 0, now, 1e6, 10s);
    double after_1s = feed(meter, received, 0, now, 3e6, 1s).bytes_per_second;
    EXPECT_GT(after_1s, 1.3e6);
    EXPECT_LT(after_1s, 2.0e6);
    double after_10s = feed(meter, received, 0, now, 3e6, 9s).bytes_per_second;
    EXPECT_NEAR(after_10s, 3e6, 0.1e6);

    // Bursts of chunks close together do not move it.
    for (int i = 0; i < 20; ++i) {
        now += 1ms;
        received += 1'000'000;
        EXPECT_DOUBLE_EQ(meter.update(received, 0, now).bytes_per_second, after_10s);
    }
}

// The download started again from the beginning: the measuring starts anew.
TEST(TransferMeterTest, CountGoingBackStartsAnew) {
    TransferMeter meter;
    Clock::time_point now{};
    std::uint64_t received = 0;
    meter.update(received, 40'000'000, now);
    DownloadTransfer running = feed(meter, received, 40'000'000, now, 5e6, 5s);
    ASSERT_TRUE(running.rate_settled);
    now += 100ms;
    DownloadTransfer again = meter.update(16'384, 40'000'000, now);
    EXPECT_EQ(again.done, 16'384u);
    EXPECT_LT(again.bytes_per_second, 0);
    EXPECT_FALSE(again.rate_settled);
}

// The line is there while the download's callback lives, and only then: the
// steps after a download (installing, the next check) show none, and a delta
// that falls back starts a line of its own for the full download.
TEST(ProgressAdapterTest, LineLastsAsLongAsTheDownloadsCallback) {
    using Make = std::function<downloader::ProgressFn(const StatusRef&)>;
    const std::pair<const char*, Make> adapters[] = {
        {"single", [](const StatusRef& s) { return single_download_progress(s); }},
        {"overall", [](const StatusRef& s) { return overall_download_progress(s, 100, 1000); }},
    };
    for (const auto& [name, make] : adapters) {
        SCOPED_TRACE(name);
        auto status = std::make_shared<LauncherStatus>();
        {
            downloader::ProgressFn delta = make(status);
            delta(200, 400);
            auto transfer = status->snapshot().transfer;
            ASSERT_TRUE(transfer);
            EXPECT_EQ(transfer->done, 200u);
            EXPECT_EQ(transfer->total, 400u) << "the download's own size, not the run's";
            downloader::ProgressFn copy = delta;
            delta = nullptr;
            EXPECT_TRUE(status->snapshot().transfer) << "a copy still runs";
        }
        EXPECT_FALSE(status->snapshot().transfer);
        EXPECT_GE(status->snapshot().progress, 0.0f) << "the bar stays";

        make(status)(0, 0);
        // Gone with the temporary callback, as after download_file returns.
        EXPECT_FALSE(status->snapshot().transfer);

        downloader::ProgressFn full = make(status);  // of unknown size
        full(1000, 0);
        auto transfer = status->snapshot().transfer;
        ASSERT_TRUE(transfer);
        EXPECT_EQ(transfer->done, 1000u);
        EXPECT_EQ(transfer->total, 0u);
        EXPECT_LT(transfer->bytes_per_second, 0) << "a new line measures anew";
    }
}

// A server silent from the start showed no line at all: the line now starts
// with the download, named, before its first byte.
TEST(ProgressAdapterTest, LineStartsNamedBeforeTheFirstByte) {
    using Make = std::function<downloader::ProgressFn(const StatusRef&)>;
    const std::pair<const char*, Make> adapters[] = {
        {"single", [](const StatusRef& s) { return single_download_progress(s, "Launcher"); }},
        {"overall",
         [](const StatusRef& s) { return overall_download_progress(s, 100, 1000, "Launcher"); }},
    };
    for (const auto& [name, make] : adapters) {
        SCOPED_TRACE(name);
        auto status = std::make_shared<LauncherStatus>();
        const auto before = TransferMeter::Clock::now();
        {
            downloader::ProgressFn progress = make(status);
            const StatusSnapshot waiting = status->snapshot();
            ASSERT_TRUE(waiting.transfer);
            EXPECT_EQ(waiting.transfer->done, 0u);
            EXPECT_GE(waiting.transfer->reported_at, before);
            EXPECT_EQ(waiting.transfer_label, "Launcher");
            progress(10, 20);
            EXPECT_EQ(status->snapshot().transfer_label, "Launcher");
        }
        EXPECT_FALSE(status->snapshot().transfer);
        EXPECT_EQ(status->snapshot().transfer_label, "");
    }
}

}  // namespace
}  // namespace zel
