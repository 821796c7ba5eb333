// Recording the launcher's installation before the relaunch: the order that
// lets the installed copy find itself on record.
#include "workflow/launcher_setup.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "launcher_install/launcher_install.h"
#include "platform/platform.h"
#include "workflow/texts.h"

namespace zel {

Result<bool> set_up_launcher(config::LocalState& state, const std::filesystem::path& state_file,
                             const std::filesystem::path& install_path, const platform::Env& env) {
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
    if (auto replaced = env.replace_process(*installation->relaunch); !replaced) {
        return fail(fmt::format(workflow::texts::RE_EXEC_FAILED, os_error(replaced.error())));
    }
    return installation->newly_installed;
}

}  // namespace zel
