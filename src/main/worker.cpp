#include "main/worker.h"

#include <pthread.h>

#include <atomic>

#include <fmt/format.h>

#include "main/crash.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "workflow/workflow.h"

namespace zel {

namespace {

// Set before the crash text reaches the record, so a reader that sees that
// text also sees this flag.
std::atomic<bool> worker_crashed{false};
// Set when the worker thread has left the workflow, normally or by a crash.
std::atomic<bool> worker_ended{false};

constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024;

}  // namespace

WorkerOutcome worker_outcome() {
    if (worker_crashed.load()) {
        return WorkerOutcome::Crashed;
    }
    return worker_ended.load() ? WorkerOutcome::Ended : WorkerOutcome::Running;
}

void run_system_workflow(StatusRef status) {
    const workflow::Settings settings = workflow::Settings::from_environment();
    run_update_workflow(std::move(status), platform::Env::system(), settings,
                        [] { return net::create_update_client(); });
}

void run_worker(StatusRef status) {
    run_worker(std::move(status), run_system_workflow);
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
    start_worker(std::move(status), run_system_workflow);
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

}  // namespace zel
