// Files built into the launcher at build time.
#pragma once

#include <cstdint>
#include <span>

namespace zel::assets {

// The product logo: 256 x 256 RGBA PNG with a transparent background.
extern const std::span<const std::uint8_t> LOGO_PNG;

}  // namespace zel::assets
