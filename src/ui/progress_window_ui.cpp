// Per-frame logic and drawing of the progress window. Sizes are kept in points
// and multiplied by the frame's scale, so the window looks the same on scaled
// displays; the fonts are rasterized for the display's pixel density.
#include "ui/progress_window_ui.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>

#include "config/config.h"
#include "ui/fonts.h"

namespace zel::ui {

namespace {

// Latin, Greek and Cyrillic, general punctuation (the em dash of the offline
// status line) and U+FFFD, which stands in for undecodable bytes of paths in
// error texts and is also drawn for any character the font lacks.
constexpr ImWchar BODY_GLYPHS[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F,
                                   0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};
// The heading and the version label show fixed texts.
constexpr ImWchar LABEL_GLYPHS[] = {0x0020, 0x00FF, 0};

ImFont* add_font(ImFontAtlas& atlas, std::span<const std::uint8_t> ttf, const char* name,
                 float size_px, const ImWchar* glyphs) {
    ImFontConfig config;
    // The bytes are part of the executable; the atlas must never free them.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    std::snprintf(config.Name, sizeof config.Name, "%s, %.0fpx", name, size_px);
    return atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(ttf.data()),
                                      static_cast<int>(ttf.size()), size_px, &config, glyphs);
}

std::size_t utf8_length(const char* s, const char* end) {
    auto lead = static_cast<unsigned char>(*s);
    std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min<std::size_t>(n, static_cast<std::size_t>(end - s));
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Panel-relative geometry shared by the drawing helpers of one frame.
struct Panel {
    float left = 0;         // cursor x of the panel's content
    float inner_width = 0;  // width between the margins
    float scale = 1;

    float pt(float points) const { return points * scale; }
    void space(float points) const { ImGui::Dummy(ImVec2(0, pt(points))); }
    // Places the next item of `width` in the middle; whole coordinates keep
    // images and boxes sharp.
    void centre(float width) const {
        ImGui::SetCursorPosX(left + std::floor(std::max(0.0f, inner_width - width) / 2));
    }
};

// Text in the current font, broken to the panel's width, every line centred.
void centred_text(const Panel& panel, std::string_view text) {
    ImFont* font = ImGui::GetFont();
    float size = ImGui::GetFontSize();
    for (std::string_view line : wrap_lines(*font, size, text, panel.inner_width)) {
        if (line.empty()) {
            ImGui::Dummy(ImVec2(0, size));
            continue;
        }
        const char* end = line.data() + line.size();
        panel.centre(font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), end).x);
        ImGui::TextUnformatted(line.data(), end);
    }
}

// An arc that turns once a second and breathes in length, in the text colour.
void spinner(const Panel& panel, FrameContext& frame) {
    float side = ImGui::GetFrameHeight();
    panel.centre(side);
    ImGui::Dummy(ImVec2(side, side));
    ImVec2 min = ImGui::GetItemRectMin();
    ImVec2 centre(min.x + side / 2, min.y + side / 2);
    float radius = std::max(1.0f, side / 2 - panel.pt(2));
    constexpr float TAU = 2 * std::numbers::pi_v<float>;
    float turn = static_cast<float>(std::fmod(frame.time, 1.0));
    float breath = static_cast<float>(std::sin(std::fmod(frame.time, TAU) * 2));
    float start = turn * TAU;
    float sweep = TAU * (0.42f + 0.25f * breath);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + sweep, 32);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, panel.pt(2.5f));
    frame.requests.animating = true;
}

// A bar filled to `fraction`, with a sheen running over the filled part while
// work remains, labelled with the whole percentage.
void progress_bar(const Panel& panel, FrameContext& frame, float fraction) {
    float width = std::max(panel.inner_width, panel.pt(MIN_BAR_WIDTH));
    float height = ImGui::GetFrameHeight();
    panel.centre(width);
    ImGui::Dummy(ImVec2(width, height));
    ImVec2 min = ImGui::GetItemRectMin();
    ImVec2 max = ImGui::GetItemRectMax();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);

    ImVec2 filled_max(min.x + std::round(width * fraction), max.y);
    if (filled_max.x > min.x) {
        draw->AddRectFilled(min, filled_max, ImGui::GetColorU32(ImGuiCol_PlotHistogram),
                            style.FrameRounding);
    }
    if (fraction < 1) {
        frame.requests.animating = true;
        if (filled_max.x > min.x) {
            float band = std::max(panel.pt(24), width * 0.2f);
            float travel = (filled_max.x - min.x) + band;
            float phase = static_cast<float>(std::fmod(frame.time / 1.6, 1.0));
            float x = min.x - band / 2 + phase * travel;
            ImU32 clear = IM_COL32(255, 255, 255, 0);
            ImU32 shine = IM_COL32(255, 255, 255, 80);
            draw->PushClipRect(min, filled_max, true);
            draw->AddRectFilledMultiColor(ImVec2(x - band / 2, min.y), ImVec2(x, max.y), clear,
                                          shine, shine, clear);
            draw->AddRectFilledMultiColor(ImVec2(x, min.y), ImVec2(x + band / 2, max.y), shine,
                                          clear, clear, shine);
            draw->PopClipRect();
        }
    }

    // Dark where the label lies over the fill, light over the empty part.
    std::string label = percent_label(fraction);
    ImVec2 text = ImGui::CalcTextSize(label.c_str());
    ImVec2 at(std::floor(min.x + (width - text.x) / 2), std::floor(min.y + (height - text.y) / 2));
    if (filled_max.x > min.x) {
        draw->PushClipRect(min, filled_max, true);
        draw->AddText(at, ImGui::GetColorU32(FILLED_BAR_TEXT_COLOR), label.c_str());
        draw->PopClipRect();
    }
    if (filled_max.x < max.x) {
        draw->PushClipRect(ImVec2(filled_max.x, min.y), max, true);
        draw->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), label.c_str());
        draw->PopClipRect();
    }
}

}  // namespace

Fonts add_fonts(ImFontAtlas& atlas, float pixels_per_point) {
    atlas.Clear();
    auto px = [&](float points) { return std::round(points * pixels_per_point); };
    Fonts fonts;
    // The first font added is the toolkit's default: the body text.
    fonts.body = add_font(atlas, assets::FONT_SANS, "DejaVu Sans", px(BODY_TEXT_SIZE), BODY_GLYPHS);
    fonts.heading = add_font(atlas, assets::FONT_SANS_BOLD, "DejaVu Sans Bold",
                             px(HEADING_TEXT_SIZE), LABEL_GLYPHS);
    fonts.small =
        add_font(atlas, assets::FONT_SANS, "DejaVu Sans", px(SMALL_TEXT_SIZE), LABEL_GLYPHS);
    // Digits, units, the middle dot between the parts, the ellipsis of a
    // silent download and the component's name, which can be any id.
    fonts.detail =
        add_font(atlas, assets::FONT_SANS, "DejaVu Sans", px(DETAIL_TEXT_SIZE), BODY_GLYPHS);
    return fonts;
}

ImGuiStyle make_style(float scale) {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(scale);
    return style;
}

std::string percent_label(float fraction) {
    return fmt::format("{}%", static_cast<int>(fraction * 100.0f));
}

namespace {

// Decimal units: "48.2 MB", or whole kilobytes below one megabyte ("340 kB").
// `unit_of` picks the unit, so that both sides of "of" read alike.
std::string byte_count(std::uint64_t bytes, std::uint64_t unit_of) {
    if (std::llround(static_cast<double>(unit_of) / 1e3) < 1000) {
        return fmt::format("{} kB", std::llround(static_cast<double>(bytes) / 1e3));
    }
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

std::string rate_text(double bytes_per_second) {
    if (std::llround(bytes_per_second / 1e3) < 1000) {
        return fmt::format("{} kB/s", std::llround(bytes_per_second / 1e3));
    }
    return fmt::format("{:.1f} MB/s", bytes_per_second / 1e6);
}

// "about 16 s left", "about 3 min left", "about 1 h 5 min left"; nothing
// beyond two days, where a guess helps no one.
std::string time_left_text(double seconds) {
    const long long whole = std::max(1LL, std::llround(seconds));
    if (whole < 60) {
        return fmt::format("about {} s left", whole);
    }
    const long long minutes = (whole + 30) / 60;
    if (minutes < 60) {
        return fmt::format("about {} min left", minutes);
    }
    if (minutes > 48 * 60) {
        return {};
    }
    return fmt::format("about {} h {} min left", minutes / 60, minutes % 60);
}

}  // namespace

std::string transfer_line(const DownloadTransfer& transfer,
                          std::chrono::steady_clock::time_point now, std::string_view label) {
    const std::uint64_t unit_of = transfer.total != 0 ? transfer.total : transfer.done;
    std::string line = label.empty() ? std::string() : fmt::format("{}: ", label);
    line += byte_count(transfer.done, unit_of);
    if (transfer.total != 0) {
        line += " of " + byte_count(transfer.total, unit_of);
    }
    if (now - transfer.reported_at > STALE_TRANSFER) {
        return line + " · waiting for the server…";
    }
    if (transfer.bytes_per_second < 0) {
        return line;
    }
    line += " · " + rate_text(transfer.bytes_per_second);
    if (transfer.total > transfer.done && transfer.rate_settled && transfer.bytes_per_second > 0) {
        std::string left = time_left_text(static_cast<double>(transfer.total - transfer.done) /
                                          transfer.bytes_per_second);
        if (!left.empty()) {
            line += " · " + left;
        }
    }
    return line;
}

std::vector<std::string_view> wrap_lines(const ImFont& font, float size, std::string_view text,
                                         float width) {
    std::vector<std::string_view> lines;
    float scale = size / font.FontSize;
    std::size_t start = 0;
    while (true) {
        std::size_t feed = text.find('\n', start);
        std::string_view paragraph = text.substr(
            start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        const char* s = paragraph.data();
        const char* end = s + paragraph.size();
        if (s == end) {
            lines.emplace_back();
        }
        while (s < end) {
            const char* wrap = font.CalcWordWrapPositionA(scale, s, end, width);
            if (wrap <= s) {
                // Not even one character fits: take one anyway, or we never get on.
                wrap = s + utf8_length(s, end);
            }
            const char* line_end = wrap;
            while (line_end > s && is_blank(line_end[-1])) {
                --line_end;
            }
            lines.emplace_back(s, static_cast<std::size_t>(line_end - s));
            s = wrap;
            while (s < end && is_blank(*s)) {
                ++s;
            }
        }
        if (feed == std::string_view::npos) {
            break;
        }
        start = feed + 1;
    }
    return lines;
}

ProgressWindow::ProgressWindow(StatusRef status, std::optional<ImTextureID> logo)
    : logo_(logo), status_(std::move(status)) {}

void ProgressWindow::update_frame(FrameContext& frame) {
    StatusSnapshot snapshot = status_->snapshot();
    frame.requests = FrameRequests{};
    if (snapshot.finished) {
        frame.requests.close = true;
        return;
    }
    frame.requests.next_frame_within = MAX_FRAME_INTERVAL;

    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    float margin = PANEL_MARGIN * frame.scale;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // The layout's spaces are exact; no extra gap between items.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 0.0f));
    ImGui::Begin("##progress", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);

    Panel panel{ImGui::GetCursorPosX(), ImGui::GetContentRegionAvail().x, frame.scale};
    panel.space(20);
    if (logo_) {
        panel.centre(panel.pt(LOGO_SIZE));
        ImGui::Image(*logo_, ImVec2(panel.pt(LOGO_SIZE), panel.pt(LOGO_SIZE)));
    }
    panel.space(12);
    ImGui::PushFont(frame.fonts.heading);
    centred_text(panel, config::APP_NAME);
    ImGui::PopFont();
    panel.space(24);

    ImGui::PushFont(frame.fonts.body);
    if (snapshot.error) {
        ImGui::PushStyleColor(ImGuiCol_Text, ERROR_TEXT_COLOR);
        centred_text(panel, *snapshot.error);
        ImGui::PopStyleColor();
        panel.space(8);
        panel.centre(ImGui::CalcTextSize("Close").x + 2 * style.FramePadding.x);
        if (ImGui::Button("Close")) {
            frame.requests.close = true;
        }
    } else {
        centred_text(panel, snapshot.message);
        panel.space(16);
        // No fraction known (negative, or not a number at all): the spinner.
        if (snapshot.progress >= 0.0f) {
            progress_bar(panel, frame, std::min(snapshot.progress, 1.0f));
        } else {
            spinner(panel, frame);
        }
        if (snapshot.transfer) {
            panel.space(DETAIL_SPACE);
            ImGui::PushFont(frame.fonts.detail);
            ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
            centred_text(panel, transfer_line(*snapshot.transfer, std::chrono::steady_clock::now(),
                                              snapshot.transfer_label));
            ImGui::PopStyleColor();
            ImGui::PopFont();
        }
    }
    ImGui::PopFont();

    panel.space(12);
    ImGui::PushFont(frame.fonts.small);
    ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
    centred_text(panel, fmt::format("Launcher v{}", config::LAUNCHER_VERSION));
    ImGui::PopStyleColor();
    ImGui::PopFont();

    ImGui::End();
    ImGui::PopStyleVar(4);
}

}  // namespace zel::ui
