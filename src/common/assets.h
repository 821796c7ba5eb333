// Files built into the launcher at build time.
#pragma once

#include <cstdint>
#include <span>

namespace zel::assets {

// The product logo: 256 x 256 RGBA PNG with a transparent background.
extern const std::span<const std::uint8_t> LOGO_PNG;

// PEM bundle of the root certificate authorities the HTTP client trusts.
extern const std::span<const std::uint8_t> CA_BUNDLE;

}  // namespace zel::assets
