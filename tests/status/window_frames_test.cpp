// A relaunch (exec) and the window's turns with the window system: the
// relaunch waits for the turn under way, and no turn starts after it. Each
// case is decided by conditions between the threads, never by a timer.
#include "status/window_frames.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(WindowFramesTest, RelaunchWaitsForTheTurnUnderWayAndNoTurnStartsAfterIt) {
    WindowFrames frames;
    frames.begin_turn();
    auto stopped = std::async(std::launch::async, [&] { return frames.stop(1h); });
    // The turn is still under way: the relaunch has not gone ahead.
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
    frames.end_turn();
    EXPECT_TRUE(stopped.get());

    std::atomic<bool> turned{false};
    std::thread window([&] {
        const WindowTurn turn(frames);
        turned = true;
    });
    // Stopped: the window's next turn waits (for the exec, which never
    // comes here, so the failed relaunch lets it go on).
    EXPECT_FALSE(turned);
    frames.resume();
    window.join();
    EXPECT_TRUE(turned);
}

TEST(WindowFramesTest, TurnThatNeverEndsDoesNotHoldTheRelaunchBack) {
    WindowFrames frames;
    frames.begin_turn();
    EXPECT_FALSE(frames.stop(0ms));
    frames.end_turn();
    frames.resume();
    // Without a window nothing is waited for.
    WindowFrames no_window;
    EXPECT_TRUE(no_window.stop(0ms));
}

}  // namespace
}  // namespace zel
