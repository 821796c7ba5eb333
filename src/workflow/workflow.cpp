// The update-and-launch workflow: the steps of one run, in order. Everything
// the user must learn goes through the status record; what the run can live
// with is only logged as a warning.
#include "workflow/workflow.h"

#include <utility>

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
    take_install_lock(run);
    set_up_launcher(run);
    const config::InstallationId id = recover(run);
    // With a version that can start, a server whose handshake does not
    // complete soon counts as unreachable: behind a network that drops
    // packets the user would otherwise wait for two connection time-outs.
    if (installed_version_can_start(run.state(), run.data)) {
        run.client.set_handshake_deadline(settings.quick_offline_handshake);
    }
    update_launcher(run);
    if (!install(run, plan_release(run, id))) {
        return;
    }
    // The last state is saved: another launcher may go on.
    run.lock.reset();
    launch(run);
}

}  // namespace zel
