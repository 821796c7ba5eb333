// The bucket arithmetic and the order of the reasons to take a release.
#include "workflow/rollout.h"

#include "common/sha256.h"

namespace zel {

unsigned rollout_bucket(const config::InstallationId& id, std::string_view app_version) {
    Sha256 hash;
    hash.update(id.data(), id.size());
    hash.update(app_version);
    const std::string digest = hash.hex_digest();
    // The first 8 bytes are the first 16 hexadecimal digits, most significant first.
    std::uint64_t value = 0;
    for (char c : std::string_view(digest).substr(0, 16)) {
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return static_cast<unsigned>(value % 100);
}

RolloutOffer rollout_offer(const version_check::PlatformManifest& platform,
                           std::string_view app_version, const config::InstallationId& id,
                           const RolloutFacts& facts) {
    if (platform.rollout_percent >= version_check::FULL_ROLLOUT)
        return RolloutOffer::Everyone;
    if (platform.critical)
        return RolloutOffer::Critical;
    if (facts.started)
        return RolloutOffer::Started;
    if (facts.nothing_to_keep)
        return RolloutOffer::NothingToKeep;
    if (rollout_bucket(id, app_version) < platform.rollout_percent)
        return RolloutOffer::InBucket;
    return RolloutOffer::HeldBack;
}

}  // namespace zel
