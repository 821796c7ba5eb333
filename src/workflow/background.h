// Background releases ("background": true in the platform's entry): a start
// that can start the version it has launches it first and leaves the download
// to a detached process of its own executable, the background phase, which
// stages the release next to its destinations without swapping anything and
// records it as ready; the next start swaps the ready release in, by renames
// only, before anything else. Critical releases, a first installation, a
// repair and the launcher's own update still install before the launch.
#pragma once

#include <string_view>

#include "platform/env.h"
#include "workflow/settings.h"
#include "workflow/steps.h"
#include "workflow/workflow.h"

namespace zel::workflow {

// Set (to "1") in the environment of the background phase only. The launcher
// reads no arguments, so the mode travels here; a launcher started with it
// shows no window and starts no application.
inline constexpr std::string_view BACKGROUND_PHASE_VARIABLE = "ZEL_LAUNCHER_BACKGROUND_PHASE";

// Whether this process is the background phase.
[[nodiscard]] bool is_background_phase();

// Whether a background phase runs in the data directory now (it holds
// "background.lock"); never waits.
[[nodiscard]] bool background_phase_running(const Run& run);

// Swaps a ready release in, completing one whose swap was cut off, and
// records it; a release whose trees a process still runs from waits whole.
// Runs before the network is asked anything, with the install lock held.
void swap_ready_release(Run& run);

// Whether this start launches first and downloads `plan` afterwards: a
// background release, not critical, pending, over a complete installation
// that can start.
[[nodiscard]] bool downloads_after_launch(Run& run, const Plan& plan);

// Launches the installed application, then starts the background phase
// detached, then marks the run finished.
void launch_then_download(Run& run, const Plan& plan);

// The background phase's run: downloads the pending components of the
// background release one at a time, stages each next to its destination
// (verified and flushed, not swapped) and records the release as ready.
// Holds "background.lock" and the install lock throughout.
void run_background_phase(const platform::Env& env, const Settings& settings,
                          const UpdateClientFactory& make_client);

}  // namespace zel::workflow
