// Starting the installed application with the environment that points it at
// the Java runtime, the backend, the update server and the external UI.
#pragma once

#include "common/result.h"
#include "platform/env.h"

namespace zel::app_launcher {

// Success once the application's process has been created through `env`;
// the launcher never waits for it. Errors: "Application not found: {}",
// "Failed to launch {}: {}".
[[nodiscard]] Status launch_application(const platform::Env& env);

}  // namespace zel::app_launcher
