// The real system's calls behind Env::system(). Private to this folder and its
// tests: the services reach them only through an Env, so that their tests can
// stand in for them.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/env.h"

namespace zel::platform {

// Path of the running executable as the system reports it, not resolved
// further. Fails with an errno value.
[[nodiscard]] std::expected<fs::path, int> current_exe();

// Replaces the running process by `program`, with argv[0] = the program path
// itself, no further arguments, the same environment and working directory,
// and no signals blocked whatever the calling thread had blocked. Returns
// only on failure, with the errno value (the caller's signal mask restored).
[[nodiscard]] std::expected<void, int> replace_process(const fs::path& program);

// Starts `program` with no arguments, the launcher's environment plus
// `overrides` (replacing variables of the same name), inherited working
// directory and standard streams, and no signals blocked. Does not wait for
// the program; the child is detached so that no zombie is left behind while
// the launcher still runs.
// Fails with the errno value of the failed start (for example EACCES).
[[nodiscard]] std::expected<void, int> spawn_detached(const fs::path& program,
                                                      const EnvironmentOverrides& overrides);

// Leaves the terminal's session and points the standard streams at
// /dev/null, so that a process that carries on after its starter ended is
// neither waited for by a shell or a pipe reader nor hung up with the
// terminal. Best effort.
void detach_from_session();

}  // namespace zel::platform
