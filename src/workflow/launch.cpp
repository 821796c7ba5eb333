// Starting the application once the installation is what the run leaves.
#include <fmt/format.h>

#include "app_launcher/app_launcher.h"
#include "workflow/steps.h"
#include "workflow/texts.h"

namespace zel::workflow {

// Shows the start message, pauses, then starts the application. If starting fails, the error goes
// to the status and the method returns at once.
void launch(Run& run, const std::function<void()>& after_start) {
    run.status->set_message(texts::STARTING_APPLICATION);
    run.status->set_progress(-1.0f);
    run.settings.sleep_for(run.settings.before_launch_pause);
    if (auto launched =
            app_launcher::launch_application(run.env, run.data, run.settings.update_base_url);
        !launched) {
        run.status->set_error(fmt::format(texts::FAILED_TO_START, launched.error()));
        return;
    }
    // An empty after_start is skipped. On failure neither it nor the closing pause runs, and the
    // run is never marked finished.
    if (after_start) {
        after_start();
    }
    run.settings.sleep_for(run.settings.after_launch_pause);
    run.status->mark_finished();
}

}  // namespace zel::workflow
