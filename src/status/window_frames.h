// The window's thread talks to the window system in turns: opening the
// window, then one turn per frame (events, drawing, the swap). A relaunch
// replaces the whole process (exec) from the workflow's thread; one that cut
// a turn off in the middle left the relaunched copy hanging for ever as it
// opened its own window. A relaunch therefore waits for the turn under way
// to end and keeps the next one from starting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zel {

// How long a relaunch waits for the window's turn to end: one that has not
// ended by then is stuck in the window system, and the relaunch goes ahead
// rather than wait for ever.
inline constexpr std::chrono::seconds RELAUNCH_TURN_LIMIT{5};

class WindowFrames {
  public:
    // The window's side: waits while frames are stopped, then holds the turn
    // until end_turn().
    void begin_turn();
    void end_turn();

    // The relaunching side: waits until no turn runs, at most `limit` (a
    // window system call that never returns must not keep the relaunch from
    // happening), then keeps every turn from starting. True when no turn runs.
    bool stop(std::chrono::milliseconds limit);
    // The relaunch failed: the window goes on.
    void resume();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool in_turn_ = false;
    bool stopped_ = false;
};

// One turn of the window's thread, for the scope of a frame.
class WindowTurn {
  public:
    explicit WindowTurn(WindowFrames& frames) : frames_(frames) { frames_.begin_turn(); }
    ~WindowTurn() { frames_.end_turn(); }
    WindowTurn(const WindowTurn&) = delete;
    WindowTurn& operator=(const WindowTurn&) = delete;

  private:
    WindowFrames& frames_;
};

}  // namespace zel
