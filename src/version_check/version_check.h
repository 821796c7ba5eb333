// Talking to the update server for the two manifests.
#pragma once

#include "common/result.h"
#include "version_check/http_client.h"
#include "version_check/manifest.h"

namespace zel::version_check {

// The client of this run: launcher settings, else library defaults. Fails only
// when not even the defaults can be built; the text names the failure.
Result<HttpClient> create_update_client();

// "Failed to fetch launcher-version.json: {}", "launcher-version.json returned HTTP {}",
// "Failed to parse launcher-version.json: {}" (likewise for version.json).
Result<LauncherVersionManifest> fetch_launcher_manifest(HttpClient& client);
Result<VersionManifest> fetch_version_manifest(HttpClient& client);

}  // namespace zel::version_check
