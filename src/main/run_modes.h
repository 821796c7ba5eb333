// The two sides of a launcher run: the worker thread that runs the workflow,
// and the console mode that watches the status record when no window could be
// opened.
#pragma once

#include "common/result.h"
#include "main/launcher_status.h"

namespace zel {

// Body of the worker thread: runs the workflow to its end. A crash inside is
// reported and ends only the worker.
void run_worker(StatusRef status);

// Starts the worker on a detached thread with a 2 MiB stack. Throws Crash when
// no thread can be started.
void start_worker(StatusRef status);

// Polls the record every 200 ms until it shows an error (printed as
// "ERROR: Update failed: {}") or finished (no output). Also returns, silently,
// when the worker ended through a crash without reaching either state.
void run_console_mode(StatusRef status);

}  // namespace zel
