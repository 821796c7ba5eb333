// Fuzzes the readers of what comes from the update server and of the state
// file: the input is read as "version.json", as "launcher-version.json" and
// as "state.json". Any crash, sanitizer report, hang or runaway memory is a
// finding. A state that was read must also survive being written and read
// again unchanged, since the launcher saves what it loaded.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/local_state.h"
#include "version_check/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto manifest = zel::version_check::parse_version_manifest(text))
        (void)zel::version_check::platform_components(*manifest);
    if (auto manifest = zel::version_check::parse_launcher_manifest(text))
        (void)zel::version_check::launcher_platform_entry(*manifest);
    if (auto state = zel::config::parse_local_state(text)) {
        auto again = zel::config::parse_local_state(zel::config::serialize_local_state(*state));
        if (!again || *again != *state)
            std::abort();
    }
    return 0;
}
