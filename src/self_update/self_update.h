// Keeping the launcher executable itself current: decided by digest alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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
// With `digest_record` (a file of the launcher's own, written only here), the
// digest taken at an earlier check is used again while the executable is
// provably the same file, unchanged since: same path, device, inode, size,
// modification and change times. Anything else, the record's absence or a
// record that cannot be read included, hashes the file, and the record is
// written anew when the file stood still while it was read.
[[nodiscard]] std::optional<version_check::LauncherPlatformEntry> check_launcher_update(
    const version_check::LauncherVersionManifest& manifest, const platform::Env& env,
    const std::optional<std::filesystem::path>& digest_record = std::nullopt);

// The running executable's digest as check_launcher_update takes it with a
// record (see there). A digest is recorded only for a file whose times lie at
// least `settle` in the past: a change within the same tick of a file
// system's clock (a second on HFS+) would leave them as they were. Fails when
// the file cannot be opened or read.
inline constexpr std::chrono::nanoseconds DIGEST_SETTLE_TIME = std::chrono::seconds(2);
[[nodiscard]] Result<std::string> executable_digest(
    const std::filesystem::path& executable, const std::filesystem::path& digest_record,
    std::chrono::nanoseconds settle = DIGEST_SETTLE_TIME);

// Puts `downloaded` in place of the running executable and replaces the
// process by it. The file is flushed and its digest checked against
// `expected_sha256` again through the descriptor that is then renamed; when
// the running path is a link (the application bundle's), the file it leads to
// is replaced, never the link. `before_restart` runs once the new build is in
// place and before the process is replaced, only then: what it leaves on
// disk describes the executable there now, whether or not the restart works.
// With the real system, returns only on failure:
// "Cannot determine current exe: {}", "Cannot replace launcher binary: {}" or
// "Re-exec failed: {}".
// REQUIRES: the caller holds the install lock, so no other launcher writes
// the download file meanwhile.
[[nodiscard]] Status apply_launcher_update(const std::filesystem::path& downloaded,
                                           std::string_view expected_sha256,
                                           const platform::Env& env,
                                           const std::function<void()>& before_restart = {});

}  // namespace zel::self_update
