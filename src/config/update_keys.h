// The public keys whose signatures this build accepts on the update server's
// manifests, fixed at build time (the CMake setting ZEL_UPDATE_PUBLIC_KEYS).
#pragma once

#include <span>
#include <string_view>

namespace zel::config {

// Each key is the base64 text of a raw 32-byte Ed25519 public key. None: the
// manifests are taken unsigned. Two: during a key rotation, either signs.
std::span<const std::string_view> update_public_keys();

}  // namespace zel::config
