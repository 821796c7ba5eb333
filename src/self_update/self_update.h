// Keeping the launcher executable itself current: decided by digest alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "version_check/manifest.h"

namespace zel::self_update {

// SHA-256 of a file's content as 64 lower-case hex digits (8 KiB reads).
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// The PLATFORM_KEY entry when the running executable's digest differs from it
// (or cannot be computed); nothing when there is no entry, the running path is
// unknown, or the digests are equal.
std::optional<version_check::LauncherPlatformEntry> check_launcher_update(
    const version_check::LauncherVersionManifest& manifest);

// Renames `downloaded` over the running executable and replaces the process by
// it. Returns only on failure: "Cannot determine current exe: {}",
// "Cannot replace launcher binary: {}" or "Re-exec failed: {}".
std::string apply_launcher_update(const std::filesystem::path& downloaded);

}  // namespace zel::self_update
