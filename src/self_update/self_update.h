// Keeping the launcher executable itself current: decided by digest alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/env.h"
#include "version_check/manifest.h"

namespace zel::self_update {

// The PLATFORM_KEY entry when the running executable's digest differs from it
// (or cannot be computed); nothing when there is no entry, the running path is
// unknown, or the digests are equal.
[[nodiscard]] std::optional<version_check::LauncherPlatformEntry> check_launcher_update(
    const version_check::LauncherVersionManifest& manifest, const platform::Env& env);

// Puts `downloaded` in place of the running executable and replaces the
// process by it. The file is flushed and its digest checked against
// `expected_sha256` again through the descriptor that is then renamed; when
// the running path is a link (the application bundle's), the file it leads to
// is replaced, never the link. With the real system, returns only on failure:
// "Cannot determine current exe: {}", "Cannot replace launcher binary: {}" or
// "Re-exec failed: {}".
// REQUIRES: the caller holds the install lock, so no other launcher writes
// the download file meanwhile.
[[nodiscard]] Status apply_launcher_update(const std::filesystem::path& downloaded,
                                           std::string_view expected_sha256,
                                           const platform::Env& env);

}  // namespace zel::self_update
