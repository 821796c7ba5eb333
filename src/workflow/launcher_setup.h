// The launcher's own installation as one step of a run: what the installer
// found is recorded in the local state, saved, and only then is the process
// replaced by the installed copy, so that the copy starts with the
// installation on record. The workflow alone saves "state.json".
#pragma once

#include <filesystem>

#include "common/result.h"
#include "config/local_state.h"
#include "platform/env.h"
#include "status/window_frames.h"

namespace zel {

// Runs installer::install_launcher for `install_path`, records the
// installation in `state`, saves it to `state_file` and relaunches the copy
// through `env` when the launcher was copied now. Yields true when this call
// has just recorded a new installation. Returns only when the run goes on
// with this process; errors are the installer's and "Re-exec failed: {}".
// With a `window`, its turns are stopped before the relaunch (see
// window_frames.h) and resumed when it fails.
// REQUIRES: the install lock is held when there is one.
[[nodiscard]] Result<bool> set_up_launcher(config::LocalState& state,
                                           const std::filesystem::path& state_file,
                                           const std::filesystem::path& install_path,
                                           const platform::Env& env,
                                           WindowFrames* window = nullptr);

}  // namespace zel
