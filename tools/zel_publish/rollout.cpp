// Setting and re-writing the rollout of a platform's release.
#include "rollout.h"

#include <charconv>

#include <fmt/format.h>

namespace zel::publish {

Result<unsigned> parse_rollout_percent(std::string_view text) {
    unsigned percent = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
    // from_chars rejects a sign or leading space, and the end check rejects trailing text, so
    // "50%" and " 50" both fail. Values above FULL_ROLLOUT are refused as well.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        percent > version_check::FULL_ROLLOUT) {
        return fail(
            fmt::format("--rollout must be a whole number from 0 to 100, not \"{}\"", text));
    }
    return percent;
}

// The last three alone re-write the rollout of the current release, with no new components.
bool writes_rollout(const Release& release) {
    return !release.components.empty() || release.app_version || release.rollout ||
           release.critical || release.background;
}

Result<std::string> apply_rollout(const Release& release,
                                  version_check::VersionManifest& manifest) {
    auto entry = manifest.platforms.find(release.platform);
    // A platform entry without components has no release to roll out, so a bare --rollout is
    // refused until components are published.
    if (entry == manifest.platforms.end() || entry->second.components.empty()) {
        return fail(fmt::format("no release for {} to roll out: publish its components first",
                                release.platform));
    }
    version_check::PlatformManifest& platform = entry->second;
    // Fields not given are reset rather than kept: no --rollout means FULL_ROLLOUT, and no
    // --critical or --background clears those flags.
    platform.rollout_percent = release.rollout.value_or(version_check::FULL_ROLLOUT);
    platform.critical = release.critical;
    platform.background = release.background;
    std::string line = fmt::format("rollout of {} ({}): {} % of installations", manifest.version,
                                   release.platform, platform.rollout_percent);
    if (platform.critical)
        line += ", critical: offered to every installation at once";
    if (platform.background)
        line += ", background: downloaded after the launch, swapped in at the next start";
    return line;
}

}  // namespace zel::publish
