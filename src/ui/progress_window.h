// Start-up of the progress window on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/result.h"
#include "status/launcher_status.h"

namespace zel {

// Opens the window and runs it until it closes. Fails with "Cannot load icon: {}"
// or "UI error: {}" (logged WARN) when no window can be prepared, opened or run.
// REQUIRES: the main thread; called once per process.
[[nodiscard]] Status run_progress_window(StatusRef status);

namespace detail {

// Seams for the window's own tests and benchmark; the launcher uses the defaults.
struct WindowHooks {
    std::span<const std::uint8_t> logo_png;  // empty: the product logo
    std::function<void()> on_frame_shown;    // right after each frame went to the screen
};

[[nodiscard]] Status run_progress_window(StatusRef status, const WindowHooks& hooks);

}  // namespace detail

}  // namespace zel
