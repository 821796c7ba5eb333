// The window's typefaces, built into the launcher at build time so text looks
// the same on every machine and is rasterized crisply at any size.
#pragma once

#include <cstdint>
#include <span>

namespace zel::assets {

// DejaVu Sans, regular and bold (TrueType).
extern const std::span<const std::uint8_t> FONT_SANS;
extern const std::span<const std::uint8_t> FONT_SANS_BOLD;

}  // namespace zel::assets
