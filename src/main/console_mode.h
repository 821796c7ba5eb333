// The console mode: what the launcher does instead of the window when none
// could be opened.
#pragma once

#include <functional>

#include "main/worker.h"
#include "status/launcher_status.h"

namespace zel {

// Polls the record every 200 ms until it shows an error (printed as
// "ERROR: Update failed: {}") or finished (no output), or the worker has
// ended. A crash's error is not printed again: its report is the one line.
void run_console_mode(StatusRef status);
// The same with the worker's state given by `worker_outcome`, for tests.
void run_console_mode(StatusRef status, const std::function<WorkerOutcome()>& worker_outcome);

}  // namespace zel
