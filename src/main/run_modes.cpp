#include "main/run_modes.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "main/crash.h"
#include "main/workflow.h"

namespace zel {

namespace {

// Set when the worker thread has left the workflow, normally or by a crash.
std::atomic<bool> worker_ended{false};

constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024;

}  // namespace

void run_worker(StatusRef status) {
    try {
        run_update_workflow(std::move(status));
    } catch (...) {
        report_crash(std::current_exception());
    }
    worker_ended.store(true);
}

void start_worker(StatusRef status) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) {
        throw Crash(fmt::format("failed to spawn thread: error {}", err));
    }
    pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* handed = new StatusRef(std::move(status));
    pthread_t thread;
    int err = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<StatusRef> status(static_cast<StatusRef*>(arg));
            run_worker(std::move(*status));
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
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        StatusSnapshot snap = status->snapshot();
        if (snap.error) {
            print_error(fmt::format("Update failed: {}", *snap.error));
            return;
        }
        if (snap.finished) {
            return;
        }
        if (worker_ended.load()) {
            // The worker crashed (its report is printed); nothing will change any more.
            return;
        }
    }
}

}  // namespace zel
