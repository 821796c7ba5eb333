// The steps of a run, in the order run_update_workflow takes them. Each
// reports to the user through the run's status record and logs what the run
// can live with; only the installation and the start can end a run early.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "config/rollout_state.h"
#include "version_check/manifest.h"
#include "workflow/pending_components.h"
#include "workflow/run.h"

namespace zel::workflow {

// Takes the install lock, held from the launcher's own installation to the
// last state save: a launcher started at the same moment waits here, so only
// one process at a time copies the launcher, writes its download file,
// renames it into place or saves the state. Once it holds the lock, the run
// reads the state again and removes what runs killed part-way left behind.
void take_install_lock(Run& run);

// Installs the launcher into the data directory, records the installation
// and relaunches the copy when it was copied now (set_up_launcher.cpp).
void set_up_launcher(Run& run);

// Puts back what a killed run left set aside or half unpacked, before any
// component is looked at; then the installation id, kept or derived.
[[nodiscard]] config::InstallationId recover(Run& run);

// The launcher's own update; returns only when the run goes on with the
// running launcher.
void update_launcher(Run& run);

// What this run installs: the manifest when the server answered, and the
// components pending from it that the rollout lets this installation take.
struct Plan {
    std::optional<version_check::VersionManifest> manifest;
    std::vector<PendingComponent> pending;
};
[[nodiscard]] Plan plan_release(Run& run, const config::InstallationId& id);

// The transport's reason for the failure just logged, on an entry of its own.
void log_failure_cause(const net::HttpClient& client);

// Whether the application's executable is in the data directory.
[[nodiscard]] bool application_present(const Run& run);

// Brings the installation to the plan, or says it is up to date or offline.
// False when the run ends here with its error set.
[[nodiscard]] bool install(Run& run, Plan plan);

// Starts the application; the run's last step. `after_start` runs once the
// application has started, before the run is marked finished.
void launch(Run& run, const std::function<void()>& after_start = {});

}  // namespace zel::workflow
