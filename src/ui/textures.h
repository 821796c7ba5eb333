// The window's images: the logo decoded for the window icon and uploaded as a
// texture for the frame. Defined with the window's shell (progress_window.cpp),
// which owns the OpenGL context the textures live in.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zel::ui {

// 8-bit RGBA pixels, rows top to bottom, straight (not premultiplied) alpha:
// the format of both the GLFW window icon and the textures the renderer draws
// with its standard alpha blending.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes a PNG into RGBA. The error is the decoder's own message.
[[nodiscard]] Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// An RGBA image uploaded to OpenGL, deleted with this object. Needs the GL
// context current when made, moved over or dropped.
class Texture {
  public:
    // Linear filtering for magnification and minification. Absent when the GL
    // gives no texture name (no current context).
    static std::optional<Texture> upload(std::string name, const RgbaImage& image);

    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ~Texture();

    ImTextureID id() const;
    const std::string& name() const { return name_; }

  private:
    Texture(std::string name, unsigned gl_name) : name_(std::move(name)), gl_name_(gl_name) {}
    std::string name_;
    unsigned gl_name_ = 0;
};

}  // namespace zel::ui
