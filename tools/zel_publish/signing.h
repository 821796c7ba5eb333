// The publisher's side of signed releases: the Ed25519 private key (PEM,
// kept by the vendor, never built into a launcher) and the detached
// signatures written beside the manifests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zel::publish {

class SigningKey {
  public:
    // A PEM Ed25519 private key as `generate_signing_key` writes it.
    [[nodiscard]] static Result<SigningKey> load(const std::filesystem::path& file);

    // Base64 of the raw 32-byte public key: what ZEL_UPDATE_PUBLIC_KEYS takes.
    std::string public_key_base64() const;
    // Base64 of the 64-byte Ed25519 signature over exactly `bytes`.
    std::string sign(std::string_view bytes) const;

    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

  private:
    struct Key;
    explicit SigningKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
};

// Writes a new private key to `file` (PEM, mode 0600); refuses an existing
// file. Returns the public key as `public_key_base64` gives it.
[[nodiscard]] Result<std::string> generate_signing_key(const std::filesystem::path& file);

}  // namespace zel::publish
