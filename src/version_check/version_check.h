// Talking to the update server for the two manifests.
#pragma once

#include "common/result.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "version_check/manifest.h"
#include "version_check/signature.h"

namespace zel::version_check {

// Each fails with FAILED_TO_FETCH, HTTP_STATUS or FAILED_TO_PARSE of
// version_check/texts.h, about the manifest's file name. Each reads the base
// URL from the environment when it starts. With keys built in, each manifest
// must also carry a valid signature and validity window (see signature.h); a
// failure there is a FAILED_TO_FETCH text. The record of accepted manifests is
// the one in the data directory of `env`.
[[nodiscard]] Result<LauncherVersionManifest> fetch_launcher_manifest(
    net::HttpClient& client, const platform::Env& env = platform::Env::system());
[[nodiscard]] Result<VersionManifest> fetch_version_manifest(
    net::HttpClient& client, const platform::Env& env = platform::Env::system());
// The same against other keys, clock and record of accepted manifests; a seam for tests.
[[nodiscard]] Result<LauncherVersionManifest> fetch_launcher_manifest(net::HttpClient& client,
                                                                      const ManifestTrust& trust);
[[nodiscard]] Result<VersionManifest> fetch_version_manifest(net::HttpClient& client,
                                                             const ManifestTrust& trust);

}  // namespace zel::version_check
