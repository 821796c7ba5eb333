// Which components of a release this installation still has to install: the
// one decision between reading the manifest and downloading, declared on its
// own so that it can be checked case by case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/local_state.h"
#include "version_check/manifest.h"

namespace zel {

struct PendingComponent {
    version_check::ComponentManifest component;
    std::string download_url;
    // A delta from the installed version, when the manifest offers one.
    std::optional<version_check::DeltaManifest> delta;
};

// The components whose digest differs from the recorded one, or whose
// recorded installation is gone from disk, in manifest order, duplicates
// included. Only the digest counts, not the version. Looks at the disk below
// the data directory (existence only, nothing is hashed) and logs what it
// finds missing; it writes nothing.
std::vector<PendingComponent> pending_components(
    const std::optional<version_check::VersionManifest>& manifest, const config::LocalState& state);

}  // namespace zel
