// The window's pieces that need no display: logo decoding, the bar's label,
// the download's line, line wrapping, and what each frame asks of the window
// (close, keep drawing, next frame within 50 ms), run on a headless ImGui
// context without OpenGL.
#include <gtest/gtest.h>
#include <imgui.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cmath>
#include <limits>

#include "common/assets.h"
#include "common/log.h"
#include "support/temp_dir.h"
#include "ui/progress_window.h"
#include "ui/progress_window_ui.h"
#include "ui/textures.h"

namespace zel::ui {
namespace {

TEST(DecodePng, ProductLogoIsRgba256WithTransparentCorners) {
    auto logo = decode_png(assets::LOGO_PNG);
    ASSERT_TRUE(logo) << logo.error();
    EXPECT_EQ(logo->width, 256);
    EXPECT_EQ(logo->height, 256);
    ASSERT_EQ(logo->pixels.size(), 256u * 256u * 4u);
    EXPECT_EQ(logo->pixels[3], 0) << "top-left corner is transparent";
    EXPECT_EQ(logo->pixels[(128 * 256 + 128) * 4 + 3], 255) << "the middle is opaque";
}

TEST(DecodePng, RefusesWhatIsNotAWholePng) {
    std::vector<std::uint8_t> truncated(assets::LOGO_PNG.begin(), assets::LOGO_PNG.begin() + 100);
    std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    for (const auto& bytes : {truncated, not_png, std::vector<std::uint8_t>{}}) {
        auto image = decode_png(bytes);
        ASSERT_FALSE(image);
        EXPECT_FALSE(image.error().empty());
    }
}

// A broken logo stops before any window is tried, with the fixed text, logged WARN.
TEST(RunProgressWindow, BrokenLogoGivesCannotLoadIconAndOpensNothing) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %n: %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    // A display is named (none is there), so the window would be tried: the
    // icon fails before anything of it is loaded.
    testing::ScopedEnv display("DISPLAY", ":9999");
    const std::uint8_t broken[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
    auto status = std::make_shared<LauncherStatus>();

    detail::WindowHooks hooks;
    hooks.logo_png = broken;
    Status result = detail::run_progress_window(status, hooks);

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Cannot load icon: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("Cannot load icon: ").size());
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("info zel_launcher: ")) << lines[0];
    EXPECT_EQ(lines[1], "warning zel_launcher: " + result.error() + "\n");
}

TEST(PercentLabel, WholePercentCutNotRounded) {
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0%"},    {-0.0f, "0%"},    {0.005f, "0%"}, {0.5f, "50%"},
        {0.999f, "99%"}, {0.9999f, "99%"}, {1.0f, "100%"},
    };
    for (auto [fraction, label] : cases) {
        EXPECT_EQ(percent_label(fraction), label) << fraction;
    }
}

TEST(TransferLine, BytesSpeedAndTimeLeftAsTheNumbersAllow) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        std::uint64_t done;
        std::uint64_t total;
        double rate;
        bool settled;
        std::chrono::milliseconds silent;  // since the download last reported
        const char* line;
    };
    const Case cases[] = {
        {48'200'000, 148'000'000, 6.1e6, true, 0ms,
         "48.2 MB of 148.0 MB · 6.1 MB/s · about 16 s left"},
        {48'200'000, 148'000'000, 6.1e6, false, 0ms, "48.2 MB of 148.0 MB · 6.1 MB/s"},
        // No total known: bytes and speed only.
        {48'200'000, 0, 6.1e6, true, 0ms, "48.2 MB · 6.1 MB/s"},
        {0, 0, -1, false, 0ms, "0 kB"},
        // Nothing measured yet, a resumed part already counting as done.
        {74'000'000, 148'000'000, -1, false, 0ms, "74.0 MB of 148.0 MB"},
        // A download that went silent says so instead of a guess that no longer holds.
        {48'200'000, 148'000'000, 6.1e6, true, 3001ms,
         "48.2 MB of 148.0 MB · waiting for the server…"},
        {0, 0, -1, false, 3001ms, "0 kB · waiting for the server…"},
        {48'200'000, 148'000'000, 6.1e6, true, 3000ms,
         "48.2 MB of 148.0 MB · 6.1 MB/s · about 16 s left"},
        // Small sizes and slow links in whole kilobytes; the unit follows the total.
        {340'000, 812'000, 95'000, true, 0ms, "340 kB of 812 kB · 95 kB/s · about 5 s left"},
        {500'000, 999'400, 999'400, true, 0ms, "500 kB of 999 kB · 999 kB/s · about 1 s left"},
        {500'000, 999'600, 999'600, true, 0ms, "0.5 MB of 1.0 MB · 1.0 MB/s · about 1 s left"},
        {10'000'000, 148'000'000, 420'000, true, 0ms,
         "10.0 MB of 148.0 MB · 420 kB/s · about 5 min left"},
        {0, 148'000'000, 2.5e6, true, 0ms, "0.0 MB of 148.0 MB · 2.5 MB/s · about 59 s left"},
        {0, 148'000'000, 2.48e6, true, 0ms, "0.0 MB of 148.0 MB · 2.5 MB/s · about 1 min left"},
        {100'000'000, 1'480'000'000, 300'000, true, 0ms,
         "100.0 MB of 1480.0 MB · 300 kB/s · about 1 h 17 min left"},
        // Beyond two days a guess helps no one.
        {100'000'000, 1'480'000'000, 1'000, true, 0ms, "100.0 MB of 1480.0 MB · 1 kB/s"},
        {100'000'000, 1'480'000'000, 0, true, 0ms, "100.0 MB of 1480.0 MB · 0 kB/s"},
        // Done, or more than announced: nothing left to wait for.
        {148'000'000, 148'000'000, 6.1e6, true, 0ms, "148.0 MB of 148.0 MB · 6.1 MB/s"},
        {150'000'000, 148'000'000, 6.1e6, true, 0ms, "150.0 MB of 148.0 MB · 6.1 MB/s"},
    };
    for (const auto& c : cases) {
        DownloadTransfer transfer{.done = c.done,
                                  .total = c.total,
                                  .bytes_per_second = c.rate,
                                  .rate_settled = c.settled,
                                  .reported_at = now - c.silent};
        EXPECT_EQ(transfer_line(transfer, now), c.line)
            << c.done << " of " << c.total << " at " << c.rate << " B/s";
        // The figures name what they belong to when told.
        EXPECT_EQ(transfer_line(transfer, now, "Application"),
                  std::string("Application: ") + c.line);
    }
}

class WithFonts : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        fonts_ = add_fonts(*io.Fonts, 1.0f);
        unsigned char* pixels;
        int width, height;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.DisplaySize = ImVec2(WINDOW_WIDTH, WINDOW_HEIGHT);
        io.DeltaTime = 1.0f / 60;
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    float width(std::string_view text) const {
        return fonts_.body
            ->CalcTextSizeA(BODY_TEXT_SIZE, FLT_MAX, 0, text.data(), text.data() + text.size())
            .x;
    }

    ImGuiContext* context_ = nullptr;
    Fonts fonts_;
};

TEST_F(WithFonts, FontsAreTheEmbeddedFacesAtTheirSizes) {
    ASSERT_TRUE(fonts_.body && fonts_.heading && fonts_.small);
    EXPECT_EQ(fonts_.body->FontSize, BODY_TEXT_SIZE);
    EXPECT_EQ(fonts_.heading->FontSize, HEADING_TEXT_SIZE);
    EXPECT_EQ(fonts_.small->FontSize, SMALL_TEXT_SIZE);
    EXPECT_STREQ(fonts_.heading->ConfigData->Name, "DejaVu Sans Bold, 18px");
    // Texts of the status lines have their own glyphs, not the fallback.
    for (ImWchar c : {ImWchar(0x2014), ImWchar(0x00E9), ImWchar(0x0416), ImWchar(0xFFFD)}) {
        const ImFontGlyph* glyph = fonts_.body->FindGlyphNoFallback(c);
        EXPECT_NE(glyph, nullptr) << std::hex << c;
    }
    // Crisp on a scaled display: rasterized at the pixel size.
    auto scaled = add_fonts(*ImGui::GetIO().Fonts, 2.0f);
    unsigned char* pixels;
    int width, height;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    EXPECT_EQ(scaled.body->FontSize, 2 * BODY_TEXT_SIZE);
}

TEST_F(WithFonts, WrapLinesBreaksBetweenWordsAndAtLineFeeds) {
    const float panel = 384;
    EXPECT_EQ(wrap_lines(*fonts_.body, BODY_TEXT_SIZE, "Checking for updates...", panel),
              (std::vector<std::string_view>{"Checking for updates..."}));
    EXPECT_EQ(wrap_lines(*fonts_.body, BODY_TEXT_SIZE, "", panel),
              (std::vector<std::string_view>{""}));
    EXPECT_EQ(wrap_lines(*fonts_.body, BODY_TEXT_SIZE, "one\ntwo", panel),
              (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(wrap_lines(*fonts_.body, BODY_TEXT_SIZE, "alpha beta", width("alpha beta") - 1),
              (std::vector<std::string_view>{"alpha", "beta"}));

    // A long text: every line fits, nothing but the blanks at the breaks is lost.
    std::string text =
        "Failed to install Java runtime: Cannot create dir /home/usér/.kestralvine-zel-client/jre:"
        " No space left on device (os error 28)";
    auto lines = wrap_lines(*fonts_.body, BODY_TEXT_SIZE, text, panel);
    ASSERT_GE(lines.size(), 2u);
    std::string joined;
    for (auto line : lines) {
        EXPECT_LE(width(line), panel) << line;
        joined += std::string(line) + " ";
    }
    joined.pop_back();
    EXPECT_EQ(joined, text);

    // One word wider than the line is cut inside, never into half a UTF-8 sequence.
    std::string word(120, 'x');
    word += "ééé";
    lines = wrap_lines(*fonts_.body, BODY_TEXT_SIZE, word, 50);
    std::string whole;
    for (auto line : lines) {
        EXPECT_FALSE(line.empty());
        whole += line;
    }
    EXPECT_EQ(whole, word);
    // Even a width that holds no character at all gets on, one character a line.
    lines = wrap_lines(*fonts_.body, BODY_TEXT_SIZE, "éa", 0.5f);
    EXPECT_EQ(lines, (std::vector<std::string_view>{"é", "a"}));
}

// What a frame asks of the window for each kind of record.
TEST_F(WithFonts, EachFrameAsksForCloseOrForTheNextFrame) {
    struct Case {
        const char* name;
        float progress;
        std::optional<std::string> error;
        bool finished;
        bool close;
        bool animating;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"spinner", -1.0f, std::nullopt, false, false, true},
        {"no fraction known (NaN) shows the spinner", nan, std::nullopt, false, false, true},
        {"bar below 1 moves", 0.5f, std::nullopt, false, false, true},
        {"empty bar moves", 0.0f, std::nullopt, false, false, true},
        {"full bar rests", 1.0f, std::nullopt, false, false, false},
        {"overfull bar rests", 1.5f, std::nullopt, false, false, false},
        {"error rests", -1.0f, "Failed to start application: boom", false, false, false},
        {"finished closes", 0.5f, std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = std::make_shared<LauncherStatus>();
        status->set_progress(c.progress);
        if (c.error)
            status->set_error(*c.error);
        if (c.finished)
            status->mark_finished();
        ProgressWindow window(status);
        FrameContext frame{fonts_, 1.0f, 12.5, {}};
        frame.requests.animating = !c.animating;  // stale values must not survive

        ImGui::NewFrame();
        window.update_frame(frame);
        ImGui::Render();

        EXPECT_EQ(frame.requests.close, c.close);
        EXPECT_EQ(frame.requests.animating, c.animating);
        EXPECT_LE(frame.requests.next_frame_within, MAX_FRAME_INTERVAL);
        ImDrawData* drawn = ImGui::GetDrawData();
        if (c.finished) {
            EXPECT_EQ(drawn->CmdListsCount, 0) << "a finished record draws nothing";
        } else {
            ASSERT_EQ(drawn->CmdListsCount, 1);
            EXPECT_GT(drawn->CmdLists[0]->VtxBuffer.Size, 0);
        }
    }
}

// The line sits under the bar in the quiet style and moves the version label
// down by its own room; its longest form, under a wrapped status line, still
// fits the 400 × 300 window.
TEST_F(WithFonts, DownloadLineFitsUnderTheBarBesideAWrappedStatusLine) {
    const std::string status_line =
        "Downloading KESTRALVINE ZEL Client user interface bundle and its many resources (4/5)...";
    ASSERT_EQ(wrap_lines(*fonts_.body, BODY_TEXT_SIZE, status_line, 384).size(), 2u);
    const DownloadTransfer longest{.done = 1'480'000'000,
                                   .total = 1'480'000'000 + 1,
                                   .bytes_per_second = 123.4e6,
                                   .rate_settled = true,
                                   .reported_at = std::chrono::steady_clock::now()};
    DownloadTransfer slow = longest;
    slow.done = 100'000'000;
    slow.bytes_per_second = 300'000;
    ASSERT_TRUE(fonts_.detail);
    EXPECT_EQ(fonts_.detail->FontSize, DETAIL_TEXT_SIZE);
    EXPECT_NE(fonts_.detail->FindGlyphNoFallback(0x00B7), nullptr) << "the middle dot";
    EXPECT_NE(fonts_.detail->FindGlyphNoFallback(0x2026), nullptr) << "the ellipsis";
    for (const auto& transfer : {longest, slow}) {
        std::string line = transfer_line(transfer, transfer.reported_at, "PKCS#11 Driver");
        float width = fonts_.detail->CalcTextSizeA(DETAIL_TEXT_SIZE, FLT_MAX, 0, line.c_str()).x;
        EXPECT_LE(width, 384) << line;
    }

    // The lowest point drawn, without and with the line.
    auto lowest = [&](const std::optional<DownloadTransfer>& transfer) {
        auto status = std::make_shared<LauncherStatus>();
        status->set_message(status_line);
        if (transfer) {
            status->set_progress(0.5f, *transfer);
        } else {
            status->set_progress(0.5f);
        }
        ProgressWindow window(status);
        FrameContext frame{fonts_, 1.0f, 0.0, {}};
        ImGui::NewFrame();
        window.update_frame(frame);
        ImGui::Render();
        // The panel's own background fills the window; what lies on it counts.
        const ImU32 background = ImGui::GetColorU32(ImGuiCol_WindowBg);
        float bottom = 0;
        ImDrawData* drawn = ImGui::GetDrawData();
        for (int i = 0; i < drawn->CmdListsCount; ++i)
            for (const ImDrawVert& v : drawn->CmdLists[i]->VtxBuffer)
                if (v.col != background)
                    bottom = std::max(bottom, v.pos.y);
        return bottom;
    };
    float without = lowest(std::nullopt);
    float with = lowest(longest);
    EXPECT_NEAR(with - without, DETAIL_SPACE + DETAIL_TEXT_SIZE, 0.5f);
    EXPECT_LE(with, WINDOW_HEIGHT - PANEL_MARGIN);
}

}  // namespace
}  // namespace zel::ui
