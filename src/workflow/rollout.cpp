// The bucket arithmetic and the order of the reasons to take a release.
#include "workflow/rollout.h"

#include <algorithm>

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
        // Reads lowercase hex digits. For example, a digest starting "00000000000000ff" gives 255,
        // which is bucket 55.
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return static_cast<unsigned>(value % 100);
}

RolloutOffer rollout_offer(const version_check::PlatformManifest& platform,
                           std::string_view app_version, const config::InstallationId& id,
                           const RolloutFacts& facts) {
    // The reasons are tested in RolloutOffer's order, and the first that holds is the answer. A
    // full or critical release is taken whatever the facts or the bucket say.
    if (platform.rollout_percent >= version_check::FULL_ROLLOUT)
        return RolloutOffer::Everyone;
    if (platform.critical)
        return RolloutOffer::Critical;
    if (facts.started)
        return RolloutOffer::Started;
    if (facts.nothing_to_keep)
        return RolloutOffer::NothingToKeep;
    // Buckets run from 0 to 99, so a rollout of 10 % takes buckets 0 to 9, and 0 % takes none.
    if (rollout_bucket(id, app_version) < platform.rollout_percent)
        return RolloutOffer::InBucket;
    return RolloutOffer::HeldBack;
}

namespace {

bool state_holds(const config::LocalState& state, const config::ComponentDigest& component) {
    auto recorded = state.components.find(component.id);
    // A component holds only when its id is recorded and the recorded digest equals the one given.
    return recorded != state.components.end() && recorded->second.sha256 == component.sha256;
}

}  // namespace

bool update_in_force(const std::optional<config::StartedUpdate>& record,
                     const config::LocalState& state) {
    // No record, or a state already at the named version, means there is nothing left to complete.
    if (!record || record->version == state.app_version)
        return false;
    if (!record->components)
        return true;
    return std::ranges::any_of(*record->components, [&](const config::ComponentDigest& component) {
        return state_holds(state, component);
    });
}

config::StartedUpdate started_update(std::string_view version,
                                     const std::vector<PendingComponent>& pending,
                                     const config::LocalState& state,
                                     const std::optional<config::StartedUpdate>& in_force) {
    config::StartedUpdate update{std::string(version), std::nullopt};
    // A record in force without a list leaves the new record without one too.
    if (in_force && !in_force->components)
        return update;
    std::vector<config::ComponentDigest> components;
    for (const PendingComponent& p : pending) {
        // One pending only to be repaired brings what the state holds already.
        config::ComponentDigest brought{p.component.id, p.component.sha256};
        // Components the state already holds, and repeated ones, are left out, so each listed
        // digest is one still to be brought.
        if (!state_holds(state, brought) &&
            std::ranges::find(components, brought) == components.end())
            components.push_back(std::move(brought));
    }
    if (in_force) {
        // The list is present here: a record in force without one returned above.
        for (const config::ComponentDigest& component : *in_force->components) {
            if (state_holds(state, component) &&
                std::ranges::find(components, component) == components.end())
                components.push_back(component);
        }
    }
    update.components = std::move(components);
    return update;
}

}  // namespace zel
