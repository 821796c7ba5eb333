// The install lock and the launcher's own installation (see launcher_setup.h
// for the order that lets the installed copy find itself on record).
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "config/config.h"
#include "config/launcher_update_record.h"
#include "config/local_state.h"
#include "installer/component_install.h"
#include "launcher_install/launcher_install.h"
#include "platform/platform.h"
#include "workflow/launcher_setup.h"
#include "workflow/steps.h"
#include "workflow/texts.h"

namespace zel::workflow {

namespace {

namespace fs = std::filesystem;

spdlog::logger& main_log() {
    return log::target(log::MAIN);
}

// Whether this process may make and write files in `dir`.
bool directory_writable(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// What runs killed part-way left behind: the temporary files of a state
// save and of the launcher's copy. A download kept for resuming stays.
// REQUIRES: the install lock is held.
void remove_leftovers(const Run& run) {
    config::remove_save_leftovers(run.state_file);
    config::remove_rollout_leftovers(run.data);
    config::remove_save_leftovers(run.data / config::LAUNCHER_UPDATED_FILE_NAME);
    launcher_install::remove_install_leftovers(config::installed_launcher_path(run.data));
}

}  // namespace

void take_install_lock(Run& run) {
    // The system drops the lock with the process, also when it is replaced by
    // a relaunch. A data directory that cannot be written fails each step
    // with its own error, as it always did; any other lock failure makes the
    // run start as if the server were unreachable: nothing unlocked is written.
    const fs::path lock_path = config::lock_file_path(run.data);
    if (!directory_writable(lock_path.parent_path())) {
        return;
    }
    if (auto taken = InstallLock::acquire(lock_path); taken) {
        run.lock.emplace(std::move(*taken));
    } else {
        run.locked_out = taken.error();
        main_log().warn(texts::INSTALL_LOCK_FAILED, taken.error());
        return;
    }
    // Another launcher may have recorded its work while this one waited.
    run.state() = config::load_local_state(run.state_file);
    remove_leftovers(run);
}

void set_up_launcher(Run& run) {
    if (run.locked_out) {
        return;
    }
    auto installed =
        zel::set_up_launcher(run.state(), run.state_file, config::installed_launcher_path(run.data),
                             run.env, &run.status->window_frames());
    if (!installed) {
        main_log().warn(texts::LAUNCHER_INSTALLATION_FAILED, installed.error());
    } else if (*installed) {
        main_log().info(texts::SHORTCUTS_CREATED);
    }
}

}  // namespace zel::workflow

namespace zel {

namespace {

// Replaces the process by `program` once the window's turns (if any) are
// stopped; they go on when the exec failed.
std::expected<void, int> relaunch_as(const std::filesystem::path& program, const platform::Env& env,
                                     WindowFrames* window) {
    if (window != nullptr) {
        (void)window->stop(RELAUNCH_TURN_LIMIT);
    }
    auto replaced = env.replace_process(program);
    if (window != nullptr) {
        window->resume();
    }
    return replaced;
}

}  // namespace

Result<bool> set_up_launcher(config::LocalState& state, const std::filesystem::path& state_file,
                             const std::filesystem::path& install_path, const platform::Env& env,
                             WindowFrames* window) {
    auto installation = launcher_install::install_launcher(state, install_path, env);
    if (!installation) {
        return fail(installation.error());
    }
    if (installation->record) {
        state.installed = true;
        state.install_path = *installation->record;
        // A state that cannot be saved is recorded again on the next run.
        (void)config::save_local_state(state, state_file);
    }
    if (!installation->relaunch) {
        return installation->newly_installed;
    }
    // The installed copy starts the whole run again; what this process
    // logged so far must reach the file first.
    log::target(log::MAIN).flush();
    if (auto replaced = relaunch_as(*installation->relaunch, env, window); !replaced) {
        return fail(fmt::format(workflow::texts::RE_EXEC_FAILED, os_error(replaced.error())));
    }
    return installation->newly_installed;
}

}  // namespace zel
