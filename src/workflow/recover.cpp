// Recovery from a killed run, and the installation id the rollout uses.
#include <vector>

#include "common/log.h"
#include "installer/component_install.h"
#include "workflow/blocking.h"
#include "workflow/steps.h"
#include "workflow/texts.h"

namespace zel::workflow {

config::InstallationId recover(Run& run) {
    auto& log = log::target(log::MAIN);
    if (run.lock) {
        // A killed run may have left a destination set aside or a
        // half-unpacked tree. After the launcher's own installation, which
        // may relaunch and so start a new log, so the lines below reach the
        // log the user sees.
        auto recovered = run_blocking([&]() -> Result<std::vector<installer::RecoveryNote>> {
            return installer::recover_interrupted_installs(run.data);
        });
        for (const auto& note : recovered.value_or(std::vector<installer::RecoveryNote>{})) {
            if (note.level == installer::RecoveryNote::Level::Warn) {
                log.warn("{}", note.text);
            } else {
                log.info("{}", note.text);
            }
        }
    }
    const config::KeptInstallationId id = config::load_installation_id(run.data);
    if (id.not_kept) {
        log.warn(texts::INSTALLATION_ID_NOT_KEPT, *id.not_kept);
    }
    return id.id;
}

}  // namespace zel::workflow
