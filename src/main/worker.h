// The worker thread that runs the workflow, and what the main thread can see
// of it.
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

// The worker's state now. Reads no record: see run_console_mode for the order.
WorkerOutcome worker_outcome();

// The workflow on the real system: Env::system(), the settings from the
// environment and the launcher's update client.
void run_system_workflow(StatusRef status);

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

}  // namespace zel
