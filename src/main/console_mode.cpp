// The console mode: with no window, the status record is watched from the
// main thread and only a failure is printed.
#include "main/console_mode.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "main/crash.h"

namespace zel {

namespace {

// Reports what `snap` shows; true when the console mode is done.
bool console_report(const StatusSnapshot& snap, WorkerOutcome outcome) {
    if (snap.error) {
        // A crash's error is its report, already printed: one line only.
        if (outcome != WorkerOutcome::Crashed) {
            print_error(fmt::format("Update failed: {}", *snap.error));
        }
        return true;
    }
    return snap.finished;
}

}  // namespace

void run_console_mode(StatusRef status) {
    run_console_mode(std::move(status), worker_outcome);
}

void run_console_mode(StatusRef status, const std::function<WorkerOutcome()>& worker_outcome) {
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The snapshot first: a crash is flagged before its text reaches the
        // record, so an outcome read after it knows of any crash it shows.
        StatusSnapshot snap = status->snapshot();
        WorkerOutcome outcome = worker_outcome();
        if (console_report(snap, outcome)) {
            return;
        }
        if (outcome != WorkerOutcome::Running) {
            // The worker may have written its last word between the snapshot
            // and this look at its end: read the record once more.
            (void)console_report(status->snapshot(), outcome);
            return;
        }
    }
}

}  // namespace zel
