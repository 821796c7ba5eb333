// The two documents of the update server: "version.json" (components per
// platform) and "launcher-version.json" (the launcher executable per
// platform), read strictly into plain value records and written from them.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zel::version_check {

// The SHA-256 of each `size`-byte block of a file, in order (the last block
// may be shorter), so that a download can be checked block by block as it
// arrives. Optional and additive: launchers that do not know "blocks" skip it.
struct BlockList {
    std::uint64_t size = 0;
    std::vector<std::string> sha256;
    bool operator==(const BlockList&) const = default;
};

// The block size the publishing tool lists: small enough that a checked
// block is handed on a fraction of a second after it arrived and that
// holding one costs little memory, large enough that a release's lists stay
// a small part of the manifest (about 75 bytes and one JSON value per MiB).
inline constexpr std::uint64_t PUBLISHED_BLOCK_SIZE = 1 << 20;
// The block sizes a launcher reads: one block is held in memory while it is
// checked, and each block costs a digest and a check of its own, so a list
// of larger or smaller blocks is ignored like a malformed one.
inline constexpr std::uint64_t MIN_BLOCK_SIZE = 64 << 10;
inline constexpr std::uint64_t MAX_BLOCK_SIZE = 16 << 20;

// The number of `block_size` blocks of a file of `file_size` bytes.
// REQUIRES: block_size > 0.
constexpr std::uint64_t block_count(std::uint64_t file_size, std::uint64_t block_size) {
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

// A delta package that turns the component version whose digest is `from`
// into the one its component entry describes.
struct DeltaManifest {
    std::string from;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    // Optional, see ComponentManifest::blocks.
    std::optional<BlockList> blocks;
    bool operator==(const DeltaManifest&) const = default;
};

struct ComponentManifest {
    std::string id;
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string type;
    std::string destination;
    // Optional: a full download always works, so a list that cannot be read
    // (and any entry of it that cannot) is left out rather than refused.
    std::vector<DeltaManifest> deltas;
    // Optional: without it a download is checked whole, as before. A "blocks"
    // that is not exactly {"size": MIN_BLOCK_SIZE to MAX_BLOCK_SIZE, "sha256":
    // one digest per block of "size" bytes of the file} is ignored like an
    // absent one: it is an aid to the download, never a reason to refuse the
    // release, and the whole file's digest is checked either way.
    std::optional<BlockList> blocks;
    bool operator==(const ComponentManifest&) const = default;
};

// A platform's release may be offered to a share of the installations
// first ("rollout"), or to all at once whatever that share ("critical"); an
// installation that can start the version it has may download it after the
// launch and swap it in at its next start ("background").
inline constexpr unsigned FULL_ROLLOUT = 100;

struct PlatformManifest {
    std::vector<ComponentManifest> components;
    // Optional and lenient, so that no value can fail the release: absent is
    // FULL_ROLLOUT, anything but {"percent": 0 to 100} is 0 (the narrowest);
    // only a boolean true is critical, and only a boolean true is background.
    unsigned rollout_percent = FULL_ROLLOUT;
    bool critical = false;
    bool background = false;
    bool operator==(const PlatformManifest&) const = default;
};

struct VersionManifest {
    std::string version;
    std::optional<std::string> release_date;
    std::optional<std::string> release_notes;
    std::map<std::string, PlatformManifest> platforms;
    bool operator==(const VersionManifest&) const = default;
};

struct LauncherPlatformEntry {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    bool operator==(const LauncherPlatformEntry&) const = default;
};

struct LauncherVersionManifest {
    std::string version;
    std::map<std::string, LauncherPlatformEntry> platforms;
    bool operator==(const LauncherVersionManifest&) const = default;
};

// The error text is the JSON reader's own; callers show "error decoding response body".
[[nodiscard]] Result<VersionManifest> parse_version_manifest(std::string_view text);
[[nodiscard]] Result<LauncherVersionManifest> parse_launcher_manifest(std::string_view text);

// "published" and "expires" of a signed manifest, RFC 3339 texts.
struct ValidityWindow {
    std::string published;
    std::string expires;
};

// The exact text the publishing tool serves: two-space indented, keys in a
// fixed order, "published" and "expires" right after "version" when given,
// "blocks" only when listed, "deltas" only when there are any, "rollout" only when narrower than
// FULL_ROLLOUT, "critical" and "background" only when true, a final newline. Reading it back gives
// the same record.
// REQUIRES: every text is valid UTF-8 (the JSON writer throws otherwise).
std::string serialize_version_manifest(const VersionManifest& manifest,
                                       const std::optional<ValidityWindow>& validity = {});
std::string serialize_launcher_manifest(const LauncherVersionManifest& manifest,
                                        const std::optional<ValidityWindow>& validity = {});

// The components of PLATFORM_KEY, or nullptr when the manifest has no such entry.
const std::vector<ComponentManifest>* platform_components(const VersionManifest& manifest);
// The whole entry of PLATFORM_KEY, or nullptr.
const PlatformManifest* platform_entry(const VersionManifest& manifest);
std::optional<LauncherPlatformEntry> launcher_platform_entry(
    const LauncherVersionManifest& manifest);

// A launcher version a signed launcher manifest may carry: dot-separated
// non-negative integers ("2026.0.8"), each of one or more digits.
bool numeric_version(std::string_view version);
// Compares two numeric versions part by part as integers of any length; a
// missing part counts as 0, so "2026.0" equals "2026.0.0".
// REQUIRES: numeric_version(a) and numeric_version(b).
std::strong_ordering compare_numeric_versions(std::string_view a, std::string_view b);

// "Java Runtime" for "jre", ... and the id itself for unknown ids.
std::string component_display_name(std::string_view id);

}  // namespace zel::version_check
