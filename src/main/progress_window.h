// Start-up of the progress window on the main thread.
#pragma once

#include "common/result.h"
#include "main/launcher_status.h"

namespace zel {

// Opens the window and runs it until it closes. Fails with "Cannot load icon: {}"
// or "UI error: {}" (logged WARN) when no window can be prepared, opened or run.
[[nodiscard]] Status run_progress_window(StatusRef status);

}  // namespace zel
