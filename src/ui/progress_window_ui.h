// The progress window's state and its per-frame drawing with Dear ImGui: the
// logo, the product name, the status line with a spinner or a progress bar (or
// the error with a "Close" button), and the launcher's version.
//
// Everything here runs on the main thread, inside the window's ImGui context.
// Nothing here touches OpenGL: the window around it (progress_window.cpp)
// owns the context and the textures, and hands the logo in as a texture id.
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
// The download's line under the bar: quieter than the status line, and small
// enough that its longest form fits the panel's width.
inline constexpr float DETAIL_TEXT_SIZE = 12;
inline constexpr float DETAIL_SPACE = 6;  // between the bar and the line
// A download that has not reported for this long shows no speed or time
// left, but that it waits for the server.
inline constexpr std::chrono::seconds STALE_TRANSFER{3};

inline constexpr std::chrono::milliseconds MAX_FRAME_INTERVAL{50};
inline const ImVec4 ERROR_TEXT_COLOR{220 / 255.0f, 50 / 255.0f, 50 / 255.0f, 1.0f};
// The percentage where it lies over the bar's fill: the default light text
// is unreadable on the light fill.
inline const ImVec4 FILLED_BAR_TEXT_COLOR{20 / 255.0f, 20 / 255.0f, 20 / 255.0f, 1.0f};

struct Fonts {
    ImFont* body = nullptr;
    ImFont* heading = nullptr;  // bold
    ImFont* small = nullptr;
    ImFont* detail = nullptr;  // the download's line
};

// Clears `atlas` and adds the embedded fonts, rasterized at `pixels_per_point`
// so text stays sharp on scaled displays. The font data stays owned by the
// launcher's image (never freed by the atlas). The caller shows them at the
// right size with `io.FontGlobalScale` = window coordinates per pixel.
Fonts add_fonts(ImFontAtlas& atlas, float pixels_per_point);

// The toolkit's default dark look with every size scaled by `scale` (window
// coordinates per point).
ImGuiStyle make_style(float scale);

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

// The line under the bar while a download runs, from the record's numbers,
// led by what they belong to when `label` is given: "Application: 48.2 MB of
// 148.0 MB · 6.1 MB/s · about 16 s left" (decimal units; kB below 1 MB).
// Without a known total, bytes and speed only; the time left only once the
// rate has settled; no speed before it was measured. Once the download has
// not reported for `STALE_TRANSFER`, "waiting for the server…" instead of a
// speed and time left that no longer hold.
std::string transfer_line(const DownloadTransfer& transfer,
                          std::chrono::steady_clock::time_point now, std::string_view label = {});

// `text` broken into lines no wider than `width` at the given font and size:
// at its own line feeds, then between words (inside a word only when a single
// word is wider than the line). Blanks at the wrap points are dropped.
std::vector<std::string_view> wrap_lines(const ImFont& font, float size, std::string_view text,
                                         float width);

class ProgressWindow {
  public:
    // `logo`: the logo's texture, when the window could upload it.
    explicit ProgressWindow(StatusRef status, std::optional<ImTextureID> logo = std::nullopt);

    // One frame: one snapshot of the record, then either a request to close
    // (when the workflow has finished; nothing is drawn) or the whole layout.
    void update_frame(FrameContext& frame);

  private:
    std::optional<ImTextureID> logo_;
    StatusRef status_;
};

}  // namespace zel::ui
