// The progress window's state and its per-frame drawing with Dear ImGui: the
// logo, the product name, the status line with a spinner or a progress bar (or
// the error with a "Close" button), and the launcher's version.
//
// Everything here runs on the main thread, inside the window's ImGui context.
// Only `ProgressWindow::update_frame` (when it uploads the logo) and `Texture`
// touch OpenGL; they need the window's GL context current.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "status/launcher_status.h"

namespace zel::ui {

// Sizes of the layout, in points. A point is one window coordinate on a
// display without scaling; see `FrameContext::scale`.
inline constexpr float WINDOW_WIDTH = 400;
inline constexpr float WINDOW_HEIGHT = 300;
inline constexpr float PANEL_MARGIN = 8;
inline constexpr float LOGO_SIZE = 64;
inline constexpr float MIN_BAR_WIDTH = 96;
// Text sizes are Dear ImGui sizes: the height of one line.
inline constexpr float BODY_TEXT_SIZE = 15;
inline constexpr float HEADING_TEXT_SIZE = 18;
inline constexpr float SMALL_TEXT_SIZE = 10;

inline constexpr std::chrono::milliseconds MAX_FRAME_INTERVAL{50};
inline const ImVec4 ERROR_TEXT_COLOR{220 / 255.0f, 50 / 255.0f, 50 / 255.0f, 1.0f};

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

struct Fonts {
    ImFont* body = nullptr;
    ImFont* heading = nullptr;  // bold
    ImFont* small = nullptr;
};

// Clears `atlas` and adds the embedded fonts, rasterized at `pixels_per_point`
// so text stays sharp on scaled displays. The font data stays owned by the
// launcher's image (never freed by the atlas). The caller shows them at the
// right size with `io.FontGlobalScale` = window coordinates per pixel.
Fonts add_fonts(ImFontAtlas& atlas, float pixels_per_point);

// The toolkit's default dark look with every size scaled by `scale` (window
// coordinates per point).
ImGuiStyle make_style(float scale);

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

// What one frame asks of the window around it; acted upon after the frame.
struct FrameRequests {
    // Close the window; this frame is not shown. Asked on `finished` (before
    // anything is drawn) and when "Close" was clicked.
    bool close = false;
    bool animating = false;  // something moves: draw again as soon as the frame cap allows
    std::chrono::milliseconds next_frame_within = MAX_FRAME_INTERVAL;
};

// Handed to `update_frame` by the window, between ImGui::NewFrame and ImGui::Render.
struct FrameContext {
    Fonts fonts;
    float scale = 1.0f;  // window coordinates per point
    double time = 0.0;   // seconds, a monotonic clock; drives the animations
    FrameRequests requests;
};

// The bar's label: the fraction times 100, cut to an integer, then "%".
std::string percent_label(float fraction);

// `text` broken into lines no wider than `width` at the given font and size:
// at its own line feeds, then between words (inside a word only when a single
// word is wider than the line). Blanks at the wrap points are dropped.
std::vector<std::string_view> wrap_lines(const ImFont& font, float size, std::string_view text,
                                         float width);

class ProgressWindow {
  public:
    // `logo_image` waits for the first frame, which uploads it as the texture "logo".
    ProgressWindow(std::optional<RgbaImage> logo_image, StatusRef status);

    // One frame: one snapshot of the record, then either a request to close
    // (when the workflow has finished; nothing is drawn) or the whole layout.
    void update_frame(FrameContext& frame);

  private:
    std::optional<Texture> logo_texture_;
    std::optional<RgbaImage> logo_image_;
    StatusRef status_;
};

}  // namespace zel::ui
