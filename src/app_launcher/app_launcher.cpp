// Starting the installed application. It gets the launcher's own environment,
// working directory and standard streams plus the variables that point it at
// its parts; the launcher lets it go at once and never waits for it.
#include "app_launcher/app_launcher.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "config/config.h"
#include "platform/platform.h"

namespace zel::app_launcher {

namespace fs = std::filesystem;

namespace {

// The application reads its paths as UTF-8; one it could not read is better
// passed as nothing than as a garbled path.
std::string utf8_or_empty(const fs::path& path) {
    return is_valid_utf8(path.native()) ? path.native() : std::string();
}

}  // namespace

Status launch_application(const platform::Env& env, const fs::path& data,
                          std::string_view update_base_url) {
    const fs::path program = config::app_executable_path(data);
    std::error_code ec;
    if (!fs::exists(program, ec)) {
        return fail(fmt::format("Application not found: {}", display_path(program)));
    }

    const fs::path ui = config::ui_dir(data);
    platform::EnvironmentOverrides environment{
        {"ZEL_HOME", utf8_or_empty(data)},
        {"ZEL_JRE_PATH", utf8_or_empty(config::java_executable_path(data))},
        {"ZEL_JAR_PATH", utf8_or_empty(config::backend_jar_path(data))},
        {std::string(config::UPDATE_URL_VARIABLE), std::string(update_base_url)},
    };
    auto& log = log::target(log::APP_LAUNCHER);
    if (fs::exists(ui / "index.html", ec)) {
        environment.emplace_back("ZEL_UI_PATH", utf8_or_empty(ui));
        log.info("[Launcher] Using external UI from: {}", display_path(ui));
    } else {
        log.info("[Launcher] No external UI found, Electron will use bundled renderer");
    }

    if (auto started = env.spawn_detached(program, environment); !started) {
        return fail(fmt::format("Failed to launch {}: {}", display_path(program),
                                os_error(started.error())));
    }
    return {};
}

}  // namespace zel::app_launcher
