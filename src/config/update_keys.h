// The public keys whose signatures this build accepts on the update server's
// manifests, fixed at build time (the CMake setting ZEL_UPDATE_PUBLIC_KEYS),
// and the oldest release it accepts from them.
#pragma once

#include <span>
#include <string_view>

namespace zel::config {

// Each key is the base64 text of a raw 32-byte Ed25519 public key. None: the
// manifests are taken unsigned. Two: during a key rotation, either signs.
std::span<const std::string_view> update_public_keys();

// The RFC 3339 time (the CMake setting ZEL_RELEASE_FLOOR, by default the
// moment the build was configured) before which no signed manifest is
// "published" that this build may accept: a release older than the launcher
// is an old release served again. Empty in a build without keys.
std::string_view release_floor();

}  // namespace zel::config
