// Starting the installed application with the environment that points it at
// the Java runtime, the backend, the update server and the external UI.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/env.h"

namespace zel::app_launcher {

// Success once the application installed in the data directory `data` has
// been started through `env`, pointed at `update_base_url`; the launcher never
// waits for it. Errors: "Application not found: {}", "Failed to launch {}: {}".
[[nodiscard]] Status launch_application(const platform::Env& env, const std::filesystem::path& data,
                                        std::string_view update_base_url);

}  // namespace zel::app_launcher
