// The rollout of a published release: the share of installations offered it
// for now, and whether it is critical (offered to every installation at
// once), and whether it is a background release (downloaded after the
// launch, swapped in at the next start). A release starts from exactly what its publish gives
// (absent: every installation, not critical); the rollout alone can be re-written later, without
// rebuilding anything, to widen, halt or narrow it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "publish.h"
#include "version_check/manifest.h"

namespace zel::publish {

// "--rollout N": a whole number from 0 to 100.
[[nodiscard]] Result<unsigned> parse_rollout_percent(std::string_view text);

// Whether `release` changes the rollout of its platform: a release (components
// or an app version) always writes its own; otherwise only --rollout,
// --critical or --background re-write the current one, all three together.
bool writes_rollout(const Release& release);

// Writes the rollout `release` asks for into its platform's entry of
// `manifest` (which holds what the directory held, and the release's
// components). Fails when there is no release to re-write the rollout of.
// Returns the line that tells what was written.
// REQUIRES: writes_rollout(release).
[[nodiscard]] Result<std::string> apply_rollout(const Release& release,
                                                version_check::VersionManifest& manifest);

}  // namespace zel::publish
