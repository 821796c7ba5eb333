// Talking to the update server for the two manifests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include "common/result.h"
#include "net/http_client.h"

#include "version_check/manifest.h"
#include "version_check/signature.h"

namespace zel::version_check {

// Far more than any real manifest; a longer body is one that cannot be read,
// so an endless one cannot exhaust the memory. Launchers in the field refuse
// a longer manifest as they refuse an unreachable server, so a release's
// manifest must stay below it (and below the JSON reader's value limit).
inline constexpr std::size_t MAX_MANIFEST_BYTES = 8 << 20;

// Where a run takes the manifests from: the update base URL it settled on,
// and the data directory that keeps the record of accepted manifests.
struct ManifestSource {
    std::string base_url;
    std::filesystem::path data_dir;
};

// Each fails with FAILED_TO_FETCH, HTTP_STATUS or FAILED_TO_PARSE of
// version_check/texts.h, about the manifest's file name. With keys built in,
// each manifest must also carry a valid signature and validity window (see
// signature.h); a failure there is a FAILED_TO_FETCH text.
[[nodiscard]] Result<LauncherVersionManifest> fetch_launcher_manifest(net::HttpClient& client,
                                                                      const ManifestSource& source);
[[nodiscard]] Result<VersionManifest> fetch_version_manifest(net::HttpClient& client,
                                                             const ManifestSource& source);
// The same against other keys, clock and record of accepted manifests; a seam for tests.
[[nodiscard]] Result<LauncherVersionManifest> fetch_launcher_manifest(net::HttpClient& client,
                                                                      std::string_view base_url,
                                                                      const ManifestTrust& trust);
[[nodiscard]] Result<VersionManifest> fetch_version_manifest(net::HttpClient& client,
                                                             std::string_view base_url,
                                                             const ManifestTrust& trust);

}  // namespace zel::version_check
