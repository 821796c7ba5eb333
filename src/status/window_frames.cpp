// The turns of the window's thread and a relaunch (see window_frames.h).
#include "status/window_frames.h"

namespace zel {

void WindowFrames::begin_turn() {
    std::unique_lock lock(mutex_);
    // Blocks while a relaunch holds frames stopped; resume() clears the flag and wakes this wait.
    changed_.wait(lock, [&] { return !stopped_; });
    in_turn_ = true;
}

void WindowFrames::end_turn() {
    {
        std::lock_guard lock(mutex_);
        in_turn_ = false;
    }
    // Wakes a stop() that is waiting for the turn under way to end.
    changed_.notify_all();
}

bool WindowFrames::stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    // The flag is set before the wait, so no new turn starts; it stays set even when the limit
    // passes and this returns false.
    return changed_.wait_for(lock, limit, [&] { return !in_turn_; });
}

void WindowFrames::resume() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }
    changed_.notify_all();
}

}  // namespace zel
