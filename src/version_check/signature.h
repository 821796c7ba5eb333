// Signed manifests: the detached Ed25519 signature beside each manifest
// ("version.json.sig"), checked before anything of the manifest is read, and
// its validity window ("published", "expires"), checked against the clock,
// the release floor built into the launcher and the newest manifests this
// installation already accepted, so that a server can neither forge a
// manifest, nor replay an old one (to a fresh installation too), nor pair
// manifests of two releases, nor keep serving one forever.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "net/http_client.h"

namespace zel::version_check {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// What the fetches check the manifests against.
struct ManifestTrust {
    // Base64 raw Ed25519 public keys; empty: manifests are taken unsigned.
    std::vector<std::string> public_keys;
    TimePoint now;
    // The file keeping the newest accepted "published" per manifest.
    std::filesystem::path accepted_file;
    // No manifest "published" before it is taken, with or without a record.
    TimePoint release_floor{};
    // The running launcher's version: a signed launcher manifest offering a
    // lower one is refused.
    std::string launcher_version{config::LAUNCHER_VERSION};

    bool signed_manifests() const { return !public_keys.empty(); }
};

// The keys and release floor built in, the system clock, the file in the
// data directory `data`. Fails only with keys built in and a release floor
// that cannot be read.
[[nodiscard]] Result<ManifestTrust> built_in_trust(const std::filesystem::path& data);

// Fetches `manifest_url` + ".sig" with `client` and checks that it holds a
// signature over exactly `manifest` by one of the trusted keys. The texts
// (version_check/texts.h) complete FAILED_TO_FETCH.
[[nodiscard]] Status verify_manifest_signature(net::HttpClient& client,
                                               std::string_view manifest_url, std::string_view name,
                                               std::string_view manifest,
                                               const ManifestTrust& trust);

// The most "published" may lie ahead of this computer's clock.
inline constexpr std::chrono::hours MAX_PUBLISHED_AHEAD{24};

// For a verified and parsed manifest, in this order, so that each refusal has
// one reason: its "published" and "expires"; expiry; not more than
// MAX_PUBLISHED_AHEAD in the future; not before the release floor; for a
// launcher manifest (`offered_launcher`: its "version"), a numeric version
// not below the running launcher's; not before the newest of either manifest
// accepted (the pair keeps one release clock). Then records it as accepted.
// A record that cannot be read is logged at WARN and written anew; a missing
// one is a fresh installation. The texts (version_check/texts.h) complete
// FAILED_TO_FETCH.
[[nodiscard]] Status accept_manifest_dates(
    std::string_view name, std::string_view manifest, const ManifestTrust& trust,
    std::optional<std::string_view> offered_launcher = std::nullopt);

// The signature check alone: `signature_file` is the ".sig" file's text (one
// line of base64 of the 64-byte signature).
[[nodiscard]] Status verify_signature(std::string_view manifest, std::string_view signature_file,
                                      std::span<const std::string> public_keys);

// RFC 3339 date and time with a "Z" or numeric offset, fractions to the
// microsecond; nothing when the text is not one.
std::optional<TimePoint> parse_rfc3339(std::string_view text);
// UTC with "Z", fractions only when there are any: "2026-12-15T09:38:08Z".
std::string format_rfc3339(TimePoint time);

}  // namespace zel::version_check
