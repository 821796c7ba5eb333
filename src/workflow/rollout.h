// Phased rollouts: whether a release that this installation does not have
// yet is offered to it now. A release names the share of installations that
// take it ("rollout"); each installation's bucket for a release follows from
// its id and the release's version, so every release picks its own first
// group and an installation keeps its answer from start to start.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/local_state.h"
#include "config/rollout_state.h"
#include "version_check/manifest.h"
#include "workflow/pending_components.h"

namespace zel {

// 0 to 99: the first 8 bytes of SHA-256(id bytes followed by the app
// version's bytes), read as a big-endian number, modulo 100.
unsigned rollout_bucket(const config::InstallationId& id, std::string_view app_version);

// Why a release is taken, or that it is not; in the order they are tested.
enum class RolloutOffer {
    Everyone,       // no rollout, or one of 100 %
    Critical,       // "critical": every installation at once
    Started,        // this installation started an update and completes it
    NothingToKeep,  // a first install, or something recorded is gone
    InBucket,       // bucket < percent
    HeldBack,       // none of the above: the installed version stays
};

struct RolloutFacts {
    // An update was recorded as started and not as finished.
    bool started = false;
    // No complete installation to keep: nothing recorded, the application
    // missing, or a recorded component gone from disk. Repairing it means
    // installing this release, which must then be installed whole.
    bool nothing_to_keep = false;
};

// Looks at nothing but its arguments.
RolloutOffer rollout_offer(const version_check::PlatformManifest& platform,
                           std::string_view app_version, const config::InstallationId& id,
                           const RolloutFacts& facts);

// Whether `record` speaks for an update that this installation still has to
// complete. It speaks only for the release it names, and not when the state
// holds that version (its clearing was cut off). A record that lists its
// components speaks when the state holds one of them, that is when part of
// the update was committed and what is installed may be a mix; with none
// committed the installation is as it was, and the record is void. A record
// without the list counts whenever it names another version.
bool update_in_force(const std::optional<config::StartedUpdate>& record,
                     const config::LocalState& state);

// The record written when this installation takes `version` to install
// `pending`: the installations it brings that the state does not hold yet,
// and of `in_force` (the record found, when it speaks) those that the state
// holds, since they keep a mix on disk a started update until a release is
// complete. When `in_force` has no list, neither does the new record.
config::StartedUpdate started_update(std::string_view version,
                                     const std::vector<PendingComponent>& pending,
                                     const config::LocalState& state,
                                     const std::optional<config::StartedUpdate>& in_force);

}  // namespace zel
