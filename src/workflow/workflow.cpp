// The update-and-launch workflow: the steps of one run, in order. Everything
// the user must learn goes through the status record; what the run can live
// with is only logged as a warning.
#include "workflow/workflow.h"

#include <utility>

#include "common/log.h"
#include "workflow/background.h"
#include "workflow/background_texts.h"
#include "workflow/run.h"
#include "workflow/steps.h"
#include "workflow/texts.h"

namespace zel {

void run_update_workflow(StatusRef status, const platform::Env& env,
                         const workflow::Settings& settings,
                         const UpdateClientFactory& make_client) {
    using namespace workflow;
    auto begun = Run::begin(status, env, settings, make_client);
    if (!begun) {
        status->set_error(begun.error());
        return;
    }
    Run& run = **begun;
    status->set_message(texts::PREPARING);
    // A background phase holds the lock for as long as its download takes:
    // the version installed starts at once instead of waiting for it.
    if (background_phase_running(run) && installed_version_can_start(run.state(), run.data)) {
        log::target(log::MAIN).info(texts::BACKGROUND_PHASE_HOLDS_LOCK);
        launch(run);
        return;
    }
    take_install_lock(run);
    set_up_launcher(run);
    const config::InstallationId id = recover(run);
    // Before the network: a ready release counts as started.
    swap_ready_release(run);
    // With a version that can start, a server whose handshake does not
    // complete soon counts as unreachable: behind a network that drops
    // packets the user would otherwise wait for two connection time-outs.
    if (installed_version_can_start(run.state(), run.data)) {
        run.client.set_handshake_deadline(settings.quick_offline_handshake);
    }
    update_launcher(run);
    Plan plan = plan_release(run, id);
    if (downloads_after_launch(run, plan)) {
        run.lock.reset();
        launch_then_download(run, plan);
        return;
    }
    if (!install(run, std::move(plan))) {
        return;
    }
    // The last state is saved: another launcher may go on.
    run.lock.reset();
    launch(run);
}

}  // namespace zel
