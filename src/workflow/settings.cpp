// The settings of the real launcher: the environment read once per run.
#include "workflow/settings.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "config/config.h"

namespace zel::workflow {

Settings Settings::from_environment() {
    const char* configured = std::getenv(std::string(config::UPDATE_URL_VARIABLE).c_str());
    Settings settings;
    settings.update_base_url = config::update_base_url(
        configured ? std::optional<std::string_view>(configured) : std::nullopt);
    settings.now = [] { return Clock::now(); };
    settings.sleep_for = [](std::chrono::milliseconds pause) {
        std::this_thread::sleep_for(pause);
    };
    return settings;
}

}  // namespace zel::workflow
