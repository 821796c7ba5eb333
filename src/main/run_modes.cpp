#include "main/run_modes.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "main/crash.h"
#include "workflow/workflow.h"

namespace zel {

namespace {

// Set before the crash text reaches the record, so a reader that sees that
// text also sees this flag.
std::atomic<bool> worker_crashed{false};
// Set when the worker thread has left the workflow, normally or by a crash.
std::atomic<bool> worker_ended{false};

constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024;

WorkerOutcome current_outcome() {
    if (worker_crashed.load()) {
        return WorkerOutcome::Crashed;
    }
    return worker_ended.load() ? WorkerOutcome::Ended : WorkerOutcome::Running;
}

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

void run_worker(StatusRef status) {
    run_worker(std::move(status), run_update_workflow);
}

void run_worker(StatusRef status, const std::function<void(StatusRef)>& workflow) {
    try {
        workflow(status);
    } catch (...) {
        std::string text = describe_crash(std::current_exception());
        print_error(fmt::format("Launcher crashed: {}", text));
        worker_crashed.store(true);
        // The window shows it with its Close button; the user who started us
        // with a double click never sees the standard error stream.
        status->set_error(fmt::format("Launcher crashed: {}", text));
    }
    worker_ended.store(true);
}

void start_worker(StatusRef status) {
    start_worker(std::move(status), run_update_workflow);
}

void start_worker(StatusRef status, std::function<void(StatusRef)> workflow) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) {
        throw Crash(fmt::format("failed to spawn thread: error {}", err));
    }
    pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    struct Handed {
        StatusRef status;
        std::function<void(StatusRef)> workflow;
    };
    auto* handed = new Handed{std::move(status), std::move(workflow)};
    pthread_t thread;
    int err = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<Handed> handed(static_cast<Handed*>(arg));
            run_worker(std::move(handed->status), handed->workflow);
            return nullptr;
        },
        handed);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete handed;
        throw Crash(fmt::format("failed to spawn thread: error {}", err));
    }
}

void run_console_mode(StatusRef status) {
    run_console_mode(std::move(status), current_outcome);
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
