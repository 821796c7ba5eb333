// The two sides of a launcher run: the worker thread that runs the workflow,
// and the console mode that watches the status record when no window could be
// opened.
#pragma once

#include <functional>

#include "common/result.h"
#include "status/launcher_status.h"

namespace zel {

// Where the worker thread stands, as the console mode sees it.
enum class WorkerOutcome {
    Running,
    Ended,    // the workflow returned
    Crashed,  // the workflow died; its crash report is printed
};

// Body of the worker thread: runs the workflow to its end. A crash inside is
// reported on the standard error stream and written into the record as its
// error "Launcher crashed: {}"; it ends only the worker.
void run_worker(StatusRef status);
// The same with another workflow (a test build's).
void run_worker(StatusRef status, const std::function<void(StatusRef)>& workflow);

// Starts run_worker on a detached thread with a 2 MiB stack. Throws Crash
// when no thread can be started.
void start_worker(StatusRef status);
// The same with another workflow (a test build's).
void start_worker(StatusRef status, std::function<void(StatusRef)> workflow);

// Polls the record every 200 ms until it shows an error (printed as
// "ERROR: Update failed: {}") or finished (no output), or the worker has
// ended. A crash's error is not printed again: its report is the one line.
void run_console_mode(StatusRef status);
// The same with the worker's state given by `worker_outcome`, for tests.
void run_console_mode(StatusRef status, const std::function<WorkerOutcome()>& worker_outcome);

}  // namespace zel
