// The launcher's entry point: log, crash report, status record, the workflow on
// its worker thread, then the window on the main thread, or the console mode
// when no window can be opened.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/log.h"
#include "config/config.h"
#include "main/console_mode.h"
#include "main/crash.h"
#include "main/logging.h"
#include "main/worker.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "platform/system_calls.h"
#include "status/launcher_status.h"
#include "ui/progress_window.h"
#include "workflow/background.h"
#include "workflow/workflow.h"

namespace {

#ifdef ZEL_TEST_CRASH_TRIGGER
// Only in the test build of the launcher (never the shipped one): the worker
// crashes at once with the text of ZEL_TEST_WORKER_CRASH when it is set, so
// tests can watch what a user sees of a crash.
void workflow_with_crash_trigger(zel::StatusRef status) {
    if (const char* text = std::getenv("ZEL_TEST_WORKER_CRASH"); text != nullptr) {
        throw std::runtime_error(text);
    }
    zel::run_system_workflow(std::move(status));
}
#endif

int run() {
    using namespace zel;
    const platform::Env& env = platform::Env::system();
    auto data_dir = config::data_dir(env);
    if (!data_dir) {
        print_error(config::NO_HOME_DIR);
        return 1;
    }
    std::error_code ignored;
    std::filesystem::create_directories(*data_dir, ignored);
    if (workflow::is_background_phase()) {
        // The download of a background release, after the start that
        // launched the application ended: no window (so on macOS no
        // application object and no Dock icon), no console, a log of its own.
        platform::detach_from_session();
        init_logging(*data_dir / std::string(config::BACKGROUND_LOG_FILE_NAME));
        install_crash_handler();
        workflow::run_background_phase(env, workflow::Settings::from_environment(),
                                       [] { return net::create_update_client(); });
        return 0;
    }
    init_logging(config::log_file_path(*data_dir));
    install_crash_handler();

    auto status = std::make_shared<LauncherStatus>();
#ifdef ZEL_TEST_CRASH_TRIGGER
    start_worker(status, workflow_with_crash_trigger);
#else
    start_worker(status);
#endif

    auto& log = log::target(log::MAIN);
    log.info("Starting UI...");
    if (auto window = run_progress_window(status); window) {
        log.info("UI closed normally");
    } else {
        log.error("UI failed: {}", window.error());
        log.warn("Falling back to headless mode...");
        run_console_mode(status);
    }
    return 0;
}

}  // namespace

int main() {
    try {
        int code = run();
        // The worker may still be running (the user closed the window early):
        // end the process without waiting for it or running static destructors
        // under its feet.
        std::fflush(nullptr);
        std::_Exit(code);
    } catch (...) {
        zel::report_crash(std::current_exception());
        std::_Exit(101);
    }
}
