// The real progress window in a private Xvfb server with Mesa's software
// OpenGL: a driver process runs the window while the test changes the status
// record and reads the result back from X screenshots, pixel by pixel. One
// screenshot of each state is kept under <build>/artifacts/ui/.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/assets.h"
#include "common/sha256.h"
#include "config/config.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "ui/progress_window_ui.h"
#include "ui/textures.h"
#include "x_session.h"

namespace zel::testing {
namespace {

const std::string TITLE(config::APP_NAME);
const fs::path ARTIFACTS = fs::path(ZEL_BUILD_DIR) / "artifacts" / "ui";

using Problems = std::vector<std::string>;

// Where the layout puts things at scale 1 (Xvfb reports no display scaling):
// 8 margin, 20 space, 64 logo, 12 space, heading, 24 space, then the status
// lines, 16 space and the indicator (frame height high), or the error lines,
// 8 space and the button; 12 space and the version.
struct Layout {
    static constexpr int CENTRE_X = 200;
    static constexpr int LEFT = 8;
    static constexpr int RIGHT = 392;
    static constexpr int LOGO_TOP = 8 + 20;
    static constexpr int TITLE_TOP = LOGO_TOP + 64 + 12;
    static constexpr int TEXT_TOP = TITLE_TOP + static_cast<int>(ui::HEADING_TEXT_SIZE) + 24;
    static constexpr int LINE = static_cast<int>(ui::BODY_TEXT_SIZE);
    static int frame_height() { return LINE + 2 * static_cast<int>(ImGuiStyle().FramePadding.y); }
    static int indicator_top(int lines) { return TEXT_TOP + LINE * lines + 16; }
    static int button_top(int lines) { return TEXT_TOP + LINE * lines + 8; }
    static int version_top_working(int lines) { return indicator_top(lines) + frame_height() + 12; }
    static int version_top_failed(int lines) { return button_top(lines) + frame_height() + 12; }
};

// The window's fonts in a context of our own, to know how wide a text is drawn.
class Metrics {
  public:
    Metrics() {
        context_ = ImGui::CreateContext();
        fonts_ = ui::add_fonts(*ImGui::GetIO().Fonts, 1.0f);
        unsigned char* pixels;
        int width, height;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~Metrics() { ImGui::DestroyContext(context_); }
    float width(ImFont* font, float size, std::string_view text) const {
        return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
    }
    float body(std::string_view text) const { return width(fonts_.body, ui::BODY_TEXT_SIZE, text); }
    std::vector<std::string_view> body_lines(std::string_view text) const {
        return ui::wrap_lines(*fonts_.body, ui::BODY_TEXT_SIZE, text, Layout::RIGHT - Layout::LEFT);
    }
    const ui::Fonts& fonts() const { return fonts_; }

  private:
    ImGuiContext* context_;
    ui::Fonts fonts_;
};

const Metrics& metrics() {
    static Metrics m;
    return m;
}

using Pixel = std::function<bool(Rgb)>;

Box find(const Image& image, Box region, const Pixel& wanted) {
    Box box{region.x1, region.y1, region.x0, region.y0};
    for (int y = std::max(0, region.y0); y < std::min(image.height, region.y1); ++y) {
        for (int x = std::max(0, region.x0); x < std::min(image.width, region.x1); ++x) {
            if (wanted(image.at(x, y))) {
                box.x0 = std::min(box.x0, x);
                box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x + 1);
                box.y1 = std::max(box.y1, y + 1);
            }
        }
    }
    return box;
}

int count(const Image& image, Box region, const Pixel& wanted) {
    int n = 0;
    for (int y = region.y0; y < region.y1; ++y)
        for (int x = region.x0; x < region.x1; ++x)
            n += wanted(image.at(x, y)) ? 1 : 0;
    return n;
}

int distance(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

Box rows(int top, int height) {
    return {0, top, 400, top + height};
}

// Text colours of the default dark look: white text, grey dimmed text.
bool white(Rgb c) {
    return std::min({c.r, c.g, c.b}) > 200;
}
bool dimmed(Rgb c) {
    return std::abs(c.r - c.g) < 8 && std::abs(c.g - c.b) < 8 && c.r > 45 && c.r < 140;
}
bool error_red(Rgb c) {
    return distance(c, {220, 50, 50}) <= 24;
}
bool reddish(Rgb c) {
    return c.r > 60 && c.r > 2 * c.g && c.r > 2 * c.b;
}
// The bar's fill (the theme's amber), with or without the sheen over it.
bool bar_fill(Rgb c) {
    return c.r > 180 && c.g > 140 && c.b < 120;
}
// The percentage where it lies over the bar's fill.
bool dark_text(Rgb c) {
    return std::max({c.r, c.g, c.b}) < 70;
}
// The bar's empty part and the button: the theme's blues.
bool blue(Rgb c) {
    return c.b > c.r + 30 && c.b > 60;
}

// A single text line of `expected_width` drawn centred in `region`.
void expect_centred_text(const Image& image, Box region, const Pixel& ink, float expected_width,
                         const std::string& what, Problems& problems) {
    Box box = find(image, region, ink);
    if (box.empty()) {
        problems.push_back(what + ": nothing drawn");
        return;
    }
    if (std::abs(box.centre_x() - Layout::CENTRE_X) > 2.5) {
        problems.push_back(what + ": not centred, ink from x=" + std::to_string(box.x0) + " to " +
                           std::to_string(box.x1));
    }
    // Ink is a little narrower than the advance widths.
    if (box.width() > expected_width + 1 || box.width() < expected_width - 8) {
        problems.push_back(what + ": ink " + std::to_string(box.width()) + " px wide, text is " +
                           std::to_string(expected_width));
    }
}

// The logo, 64 points square, at its place: each pixel as linear filtering
// samples the 256 × 256 image (at 64 pixels: the middle 2 × 2 of every 4 × 4
// block; at 128: each 2 × 2 block), blended over the panel.
void expect_logo(const Image& image, Problems& problems, int scale = 1) {
    static const ui::RgbaImage logo = *ui::decode_png(assets::LOGO_PNG);
    const int side = 64 * scale;
    const int left = scale * Layout::CENTRE_X - side / 2;
    const int top = scale * Layout::LOGO_TOP;
    const int step = 256 / side;
    const int first = step / 2 - 1;  // the upper-left of the two texels sampled per axis
    Rgb panel = image.at(3, 3);
    int matching = 0;
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            double rgba[4] = {0, 0, 0, 0};
            for (int dy = 0; dy <= 1; ++dy)
                for (int dx = 0; dx <= 1; ++dx)
                    for (int c = 0; c < 4; ++c)
                        rgba[c] +=
                            logo.pixels[((step * j + first + dy) * 256 + step * i + first + dx) *
                                            4 +
                                        c] /
                            4.0;
            double alpha = rgba[3] / 255;
            Rgb expected{static_cast<int>(rgba[0] * alpha + panel.r * (1 - alpha)),
                         static_cast<int>(rgba[1] * alpha + panel.g * (1 - alpha)),
                         static_cast<int>(rgba[2] * alpha + panel.b * (1 - alpha))};
            matching += distance(image.at(left + i, top + j), expected) <= 12;
        }
    }
    if (matching < side * side * 97 / 100) {
        problems.push_back("logo: only " + std::to_string(matching) + " of " +
                           std::to_string(side * side) + " pixels match at (" +
                           std::to_string(left) + ", " + std::to_string(top) + ")");
    }
}

void expect_header(const Image& image, int version_top, Problems& problems) {
    const auto& m = metrics();
    expect_logo(image, problems);
    expect_centred_text(image, rows(Layout::TITLE_TOP, static_cast<int>(ui::HEADING_TEXT_SIZE)),
                        white, m.width(m.fonts().heading, ui::HEADING_TEXT_SIZE, config::APP_NAME),
                        "product name", problems);
    std::string version = "Launcher v" + std::string(config::LAUNCHER_VERSION);
    expect_centred_text(image, rows(version_top, static_cast<int>(ui::SMALL_TEXT_SIZE)), dimmed,
                        m.width(m.fonts().small, ui::SMALL_TEXT_SIZE, version), "version label",
                        problems);
    // Nothing below the version label.
    Rgb panel = image.at(3, 3);
    Box below{0, version_top + static_cast<int>(ui::SMALL_TEXT_SIZE) + 1, 400, 300};
    if (!find(image, below, [&](Rgb c) { return distance(c, panel) > 30; }).empty()) {
        problems.push_back("something drawn below the version label");
    }
}

void expect_status_lines(const Image& image, std::string_view message, Problems& problems) {
    auto lines = metrics().body_lines(message);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        expect_centred_text(
            image, rows(Layout::TEXT_TOP + Layout::LINE * static_cast<int>(i), Layout::LINE), white,
            metrics().body(lines[i]), "status line " + std::to_string(i + 1), problems);
    }
}

Problems spinner_state(const Image& image, std::string_view message) {
    Problems problems;
    int lines = static_cast<int>(metrics().body_lines(message).size());
    int top = Layout::indicator_top(lines);
    int side = Layout::frame_height();
    expect_header(image, Layout::version_top_working(lines), problems);
    expect_status_lines(image, message, problems);
    Rgb panel = image.at(3, 3);
    auto ink = [&](Rgb c) { return distance(c, panel) > 60; };
    Box square{Layout::CENTRE_X - side / 2 - 1, top, Layout::CENTRE_X + side / 2 + 2, top + side};
    Box drawn = find(image, rows(top - 4, side + 8), ink);
    if (count(image, square, ink) < 20) {
        problems.push_back("spinner: no arc in its square");
    } else if (drawn.x0 < square.x0 || drawn.x1 > square.x1 || drawn.y0 < square.y0 ||
               drawn.y1 > square.y1) {
        problems.push_back("spinner: drawn outside its " + std::to_string(side) + " px square");
    }
    if (count(image, {0, Layout::TEXT_TOP, 400, 300}, bar_fill) > 0) {
        problems.push_back("spinner: a progress bar is drawn too");
    }
    return problems;
}

// `version_top`: where the version label starts, when a line under the bar
// moves it down.
Problems bar_state(const Image& image, std::string_view message, float fraction,
                   const std::string& label, std::optional<int> version_top = std::nullopt) {
    Problems problems;
    int lines = static_cast<int>(metrics().body_lines(message).size());
    int top = Layout::indicator_top(lines);
    expect_header(image, version_top.value_or(Layout::version_top_working(lines)), problems);
    expect_status_lines(image, message, problems);
    // The row just inside the bar's top edge runs above the label's glyphs.
    int filled_end = Layout::LEFT + static_cast<int>(std::round(384 * fraction));
    int wrong = 0;
    for (int x = 0; x < 400; ++x) {
        Rgb c = image.at(x, top + 1);
        bool ok = x < Layout::LEFT || x >= Layout::RIGHT ? !bar_fill(c) && !blue(c)
                  : x < filled_end - 1                   ? bar_fill(c)
                  : x > filled_end                       ? blue(c)
                                                         : true;
        wrong += ok ? 0 : 1;
    }
    if (wrong > 0) {
        problems.push_back("bar: " + std::to_string(wrong) +
                           " pixels of its top row are not as filled to " + label);
    }
    auto part_of_bar = [](Rgb c) { return bar_fill(c) || blue(c); };
    int height = Layout::frame_height();
    if (part_of_bar(image.at(Layout::LEFT + 2, top - 1)) ||
        !part_of_bar(image.at(Layout::LEFT + 2, top)) ||
        !part_of_bar(image.at(Layout::LEFT + 2, top + height - 1)) ||
        part_of_bar(image.at(Layout::LEFT + 2, top + height))) {
        problems.push_back("bar: not " + std::to_string(height) + " px high at its place");
    }
    // The label is light over the empty part and dark over the fill, so that
    // it reads on both: light ink over the amber was unreadable.
    Box inside{Layout::LEFT, top, Layout::RIGHT, top + Layout::frame_height()};
    expect_centred_text(
        image, inside, [](Rgb c) { return white(c) || dark_text(c); }, metrics().body(label),
        "bar label " + label, problems);
    Box over_fill{Layout::LEFT, top, filled_end - 1, top + Layout::frame_height()};
    Box over_empty{filled_end + 1, top, Layout::RIGHT, top + Layout::frame_height()};
    if (count(image, over_fill, white) > 0) {
        problems.push_back("bar label " + label + ": light ink over the fill");
    }
    if (count(image, over_empty, dark_text) > 0) {
        problems.push_back("bar label " + label + ": dark ink over the empty part");
    }
    return problems;
}

Problems error_state(const Image& image, std::string_view error, Box* button) {
    Problems problems;
    auto lines = metrics().body_lines(error);
    int n = static_cast<int>(lines.size());
    expect_header(image, Layout::version_top_failed(n), problems);
    for (int i = 0; i < n; ++i) {
        Box line = rows(Layout::TEXT_TOP + Layout::LINE * i, Layout::LINE);
        expect_centred_text(image, line, reddish, metrics().body(lines[i]),
                            "error line " + std::to_string(i + 1), problems);
        if (count(image, line, error_red) < 10) {
            problems.push_back("error line " + std::to_string(i + 1) +
                               ": not in RGB (220, 50, 50)");
        }
    }
    // Neither the status line nor an indicator.
    if (count(image, {0, Layout::TEXT_TOP, 400, Layout::button_top(n)}, white) > 0) {
        problems.push_back("a white status line is drawn beside the error");
    }
    if (count(image, {0, Layout::TEXT_TOP, 400, 300}, bar_fill) > 0) {
        problems.push_back("a progress bar is drawn beside the error");
    }
    int top = Layout::button_top(n);
    Box found = find(image, rows(top - 4, Layout::frame_height() + 8), blue);
    float expected_width = metrics().body("Close") + 2 * ImGuiStyle().FramePadding.x;
    if (found.empty()) {
        problems.push_back("no Close button");
    } else {
        if (found.y0 != top || found.height() != Layout::frame_height() ||
            std::abs(found.width() - expected_width) > 1 ||
            std::abs(found.centre_x() - Layout::CENTRE_X) > 1) {
            problems.push_back("Close button at " + std::to_string(found.x0) + "," +
                               std::to_string(found.y0) + " size " + std::to_string(found.width()) +
                               "x" + std::to_string(found.height()));
        }
        expect_centred_text(image, found, white, metrics().body("Close"), "button label", problems);
        if (button)
            *button = found;
    }
    return problems;
}

std::string joined(const Problems& problems) {
    std::string out;
    for (const auto& p : problems)
        out += "\n  " + p;
    return out;
}

bool same_region(const Image& a, const Image& b, Box region) {
    for (int y = region.y0; y < region.y1; ++y)
        for (int x = region.x0; x < region.x1; ++x)
            if (distance(a.at(x, y), b.at(x, y)) > 0)
                return false;
    return true;
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!find_program("Xvfb")) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        std::string error;
        xvfb_ = Xvfb::start(extra_server_args(), error);
        ASSERT_TRUE(xvfb_) << error;
        x_.emplace(xvfb_->display());
        fs::create_directories(ARTIFACTS);
    }

    virtual std::vector<std::string> extra_server_args() const { return {}; }

    // Environment of the programs under test: our display and no Wayland. In
    // the sanitizer build, leak checking is off for them: Mesa unloads its
    // driver at exit, leaving allocations that cannot be told apart from ours
    // (the leak report has no module to suppress). Address and UB checks stay
    // on, and the window code's leaks are covered by the headless ui_tests.
    std::map<std::string, std::string> gui_env() const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string options =
            asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
        return {{"DISPLAY", x_->display()}, {"ASAN_OPTIONS", options}};
    }

    std::unique_ptr<Child> start_driver() {
        auto child = std::make_unique<Child>(
            ZEL_UI_DRIVER, gui_env(), std::vector<std::string>{"WAYLAND_DISPLAY"}, tmp_.path());
        window_ = x_->find_window(TITLE);
        EXPECT_TRUE(window_) << "no window appeared; driver stderr:\n" << child->err();
        return child;
    }

    // Screenshots until `check` finds nothing wrong (`within` at most); keeps
    // the last one as the artefact `name`.png, or `name`-FAILED.png. A bound
    // on failing only: a state that is reached returns at once.
    // The real launcher first copies itself into its data directory and
    // starts again from there, which for a sanitizer build (over 100 MB)
    // under a full parallel test run can take longer than the window alone.
    static constexpr std::chrono::seconds LAUNCHER_STATE_WITHIN{60};
    std::optional<Image> expect_state(const std::string& name,
                                      const std::function<Problems(const Image&)>& check,
                                      std::chrono::seconds within = 5s) {
        fs::path shot = tmp_ / (name + ".png");
        Problems last{"no screenshot"};
        auto deadline = std::chrono::steady_clock::now() + within;
        while (window_ && std::chrono::steady_clock::now() < deadline) {
            // The real launcher relaunches its installed copy, which opens a
            // window of its own: the one to look at is the one shown now.
            if (follow_window_) {
                if (auto shown = x_->find_window(TITLE, 1s)) {
                    window_ = shown;
                }
            }
            if (auto image = x_->screenshot(*window_, shot)) {
                last = check(*image);
                if (last.empty()) {
                    fs::copy_file(shot, ARTIFACTS / (name + ".png"),
                                  fs::copy_options::overwrite_existing);
                    return image;
                }
            }
            std::this_thread::sleep_for(30ms);
        }
        if (fs::exists(shot)) {
            fs::copy_file(shot, ARTIFACTS / (name + "-FAILED.png"),
                          fs::copy_options::overwrite_existing);
        }
        ADD_FAILURE() << name << ":" << joined(last);
        return std::nullopt;
    }

    // What the real launcher logged so far, for a failure's message.
    std::string launcher_log() const {
        const fs::path log = tmp_ / "home" / ".kestralvine-zel-client" / "launcher.log";
        return fs::exists(log) ? "launcher.log:\n" + read_file(log) : "no launcher.log";
    }

    std::optional<Image> shot_now(const std::string& name) {
        return x_->screenshot(*window_, tmp_ / (name + ".png"));
    }

    // The driver's "<key> <number>" line.
    static std::optional<long> reported(const std::string& out, const std::string& key) {
        auto at = out.find(key + " ");
        if (at == std::string::npos)
            return std::nullopt;
        return std::stol(out.substr(at + key.size() + 1));
    }

    TempDir tmp_;
    // Set by the tests of the real launcher (see expect_state).
    bool follow_window_ = false;
    std::unique_ptr<Xvfb> xvfb_;
    std::optional<XSession> x_;
    std::optional<std::string> window_;
};

TEST_F(WindowTest, FollowsTheRecordThroughItsStatesAndClosesOnClose) {
    auto driver = start_driver();
    ASSERT_TRUE(window_);
    const std::string checking = "Checking for updates...";

    auto spinner =
        expect_state("1-spinner", [&](const Image& i) { return spinner_state(i, checking); });
    ASSERT_TRUE(spinner);
    std::this_thread::sleep_for(120ms);
    auto later = shot_now("spinner-later");
    ASSERT_TRUE(later);
    Box square{190, Layout::indicator_top(1), 211, Layout::indicator_top(1) + 21};
    EXPECT_FALSE(same_region(*spinner, *later, square)) << "the spinner does not move";

    driver->send("message Downloading Java runtime (1/5)...");
    driver->send("progress 0.5");
    auto half = expect_state("2-bar-half", [&](const Image& i) {
        return bar_state(i, "Downloading Java runtime (1/5)...", 0.5f, "50%");
    });
    ASSERT_TRUE(half);
    std::this_thread::sleep_for(150ms);
    later = shot_now("bar-half-later");
    Box filled{Layout::LEFT, Layout::indicator_top(1), 200, Layout::indicator_top(1) + 21};
    EXPECT_FALSE(same_region(*half, *later, filled)) << "a bar below 1 is not animated";

    driver->send("progress 1.5");
    auto full = expect_state("3-bar-full", [&](const Image& i) {
        return bar_state(i, "Downloading Java runtime (1/5)...", 1.0f, "100%");
    });
    ASSERT_TRUE(full);
    std::this_thread::sleep_for(150ms);
    later = shot_now("bar-full-later");
    Box bar{0, Layout::indicator_top(1), 400, Layout::indicator_top(1) + 21};
    EXPECT_TRUE(same_region(*full, *later, bar)) << "a full bar still moves";

    driver->send("progress -1.0");
    expect_state("4-spinner-again", [&](const Image& i) {
        return spinner_state(i, "Downloading Java runtime (1/5)...");
    });

    const std::string long_message =
        "Installing KESTRALVINE ZEL Client user interface bundle and its many resources...";
    ASSERT_EQ(metrics().body_lines(long_message).size(), 2u) << "the case needs a wrapped line";
    driver->send("message " + long_message);
    expect_state("5-wrapped-status",
                 [&](const Image& i) { return spinner_state(i, long_message); });

    const std::string error =
        "Failed to download Java runtime: HTTP status 404 Not Found for "
        "https://127.0.0.1:9/files/jre-mac-x64.zip";
    ASSERT_EQ(metrics().body_lines(error).size(), 2u) << "the case needs a wrapped line";
    driver->send("error " + error);
    Box button;
    ASSERT_TRUE(
        expect_state("6-error", [&](const Image& i) { return error_state(i, error, &button); }));

    ASSERT_TRUE(
        x_->click(*window_, static_cast<int>(button.centre_x()), button.y0 + button.height() / 2));
    auto exit = driver->wait(5s);
    ASSERT_TRUE(exit) << "the window did not close on Close";
    EXPECT_EQ(*exit, 0) << driver->err();
    EXPECT_NE(driver->out().find("result ok"), std::string::npos) << driver->out();
}

// A download that went silent said nothing of it: the line kept a speed and
// a time left that no longer held, and did not say whose figures they were.
TEST_F(WindowTest, SilentDownloadSaysItWaitsForTheServerAndNamesItsComponent) {
    auto driver = start_driver();
    ASSERT_TRUE(window_);
    const std::string message = "Downloading Application (3/4)...";
    driver->send("message " + message);
    driver->send("progress 0.96");
    driver->send("silent_download 2200000 4200000 10 Application");
    const std::string line = "Application: 2.2 MB of 4.2 MB · waiting for the server…";
    const auto& m = metrics();
    const int bar_top = Layout::indicator_top(1);
    const int line_top = bar_top + Layout::frame_height() + static_cast<int>(ui::DETAIL_SPACE);
    const int line_height = static_cast<int>(ui::DETAIL_TEXT_SIZE);
    EXPECT_TRUE(expect_state("silent-download", [&](const Image& image) {
        Problems problems = bar_state(image, message, 0.96f, "96%", line_top + line_height + 12);
        expect_centred_text(image, rows(line_top, line_height), dimmed,
                            m.width(m.fonts().detail, ui::DETAIL_TEXT_SIZE, line), "download line",
                            problems);
        return problems;
    }));
    driver->send("finish");
}

TEST_F(WindowTest, WindowHasTheFixedOptions) {
    auto driver = start_driver();
    ASSERT_TRUE(window_);
    std::string props = x_->properties(*window_);
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"" + TITLE + "\""), std::string::npos)
        << props;
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"" + TITLE + "\", \"" + TITLE + "\""),
              std::string::npos)
        << props;
    // Not resizable: the smallest and largest size are both 400 × 300.
    EXPECT_NE(props.find("program specified minimum size: 400 by 300"), std::string::npos) << props;
    EXPECT_NE(props.find("program specified maximum size: 400 by 300"), std::string::npos) << props;
    // The logo as the icon, pixel for pixel.
    auto icon = x_->icon(*window_);
    ASSERT_TRUE(icon);
    auto logo = ui::decode_png(assets::LOGO_PNG);
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    EXPECT_TRUE(icon->rgba == logo->pixels) << "the icon is not the logo";
    // Motif hints: functions move and close only; decorations border, title, menu.
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x24, 0x1a"), std::string::npos)
        << props;
    EXPECT_NE(props.find("WM_DELETE_WINDOW"), std::string::npos) << props;
    auto shot = shot_now("options");
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 400);
    EXPECT_EQ(shot->height, 300);
    driver->send("finish");
    EXPECT_TRUE(driver->wait(5s));
}

TEST_F(WindowTest, TitleBarCloseEndsTheWindowWhileWorkIsRunning) {
    auto driver = start_driver();
    ASSERT_TRUE(window_);
    driver->send("progress 0.25");
    expect_state("title-bar-close", [&](const Image& i) {
        return bar_state(i, "Checking for updates...", 0.25f, "25%");
    });
    ASSERT_TRUE(x_->request_close(*window_));
    auto exit = driver->wait(5s);
    ASSERT_TRUE(exit) << "the window did not close";
    EXPECT_EQ(*exit, 0) << driver->err();
    EXPECT_NE(driver->out().find("result ok"), std::string::npos) << driver->out();
}

// Finished closes the window within about 50 ms: while frames run
// continuously (spinner) and while the window idles between frames (full bar).
TEST_F(WindowTest, FinishedClosesTheWindowPromptly) {
    struct Case {
        const char* name;
        const char* setup;
        std::function<Problems(const Image&)> drawn;
    };
    const Case cases[] = {
        {"finish-from-spinner", nullptr,
         [](const Image& i) { return spinner_state(i, "Checking for updates..."); }},
        {"finish-from-idle-bar", "progress 1.0",
         [](const Image& i) { return bar_state(i, "Checking for updates...", 1.0f, "100%"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = start_driver();
        ASSERT_TRUE(window_);
        if (c.setup)
            driver->send(c.setup);
        ASSERT_TRUE(expect_state(c.name, c.drawn));
        // Let the window settle into its steady rhythm.
        std::this_thread::sleep_for(200ms);
        driver->send("finish");
        auto exit = driver->wait(5s);
        ASSERT_TRUE(exit) << "the window did not close on finished";
        EXPECT_EQ(*exit, 0) << driver->err();
        std::string out = driver->out();
        EXPECT_NE(out.find("result ok"), std::string::npos) << out;
        auto micros = reported(out, "finish_to_return_us");
        ASSERT_TRUE(micros) << out;
        std::cout << c.name << ": window closed " << *micros / 1000.0 << " ms after finished\n";
        RecordProperty(c.name, std::to_string(*micros));
        // About 50 ms; generous for a loaded machine running a software renderer.
        EXPECT_LT(*micros, 500'000);
    }
}

// The real launcher: the stand-in workflow fails at once without a server.
TEST_F(WindowTest, LauncherShowsTheErrorAndEndsWithStatusZeroOnClose) {
    auto env = gui_env();
    env["HOME"] = (tmp_ / "home").string();
    env["ZEL_UPDATE_URL"] = "http://127.0.0.1:9";
    fs::create_directories(tmp_ / "home");
    follow_window_ = true;
    Child launcher(private_applications_script(), env, {"WAYLAND_DISPLAY"}, tmp_.path(),
                   {(tmp_ / "apps").string(), ZEL_LAUNCHER_BINARY});
    window_ = x_->find_window(TITLE);
    ASSERT_TRUE(window_) << launcher.err();
    const std::string error = "Internet connection required for first install.";
    Box button;
    ASSERT_TRUE(expect_state(
        "launcher-error", [&](const Image& i) { return error_state(i, error, &button); },
        LAUNCHER_STATE_WITHIN))
        << launcher_log();
    ASSERT_TRUE(
        x_->click(*window_, static_cast<int>(button.centre_x()), button.y0 + button.height() / 2));
    auto exit = launcher.wait(10s);
    ASSERT_TRUE(exit) << "the launcher did not end on Close";
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(launcher.out(), "");
    EXPECT_EQ(launcher.err(), "");
    std::string log = read_file(tmp_ / "home" / ".kestralvine-zel-client" / "launcher.log");
    EXPECT_NE(log.find(" INFO zel_launcher: UI closed normally"), std::string::npos) << log;
    EXPECT_EQ(log.find("UI failed"), std::string::npos) << log;
}

// The real launcher downloading a component from a slow loopback server:
// under the bar, the quiet line with the bytes, the speed and, once the rate
// has settled, the time left.
TEST_F(WindowTest, LauncherShowsBytesSpeedAndTimeLeftWhileDownloading) {
    HttpTestServer server;
    // 40 MB at about 1.3 MB/s: some thirty seconds, the rate settles after
    // three; the sanitizer build's relaunch under load takes some of them.
    std::string bytes(40'000'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto file = std::make_shared<ServedFile>(bytes);
    file->set_pace(64 * 1024, 50ms);
    server.route("/files/backend.jar", serve_file(file));
    nlohmann::ordered_json component{{"id", "backend"},
                                     {"version", "1.0.0"},
                                     {"url", "files/backend.jar"},
                                     {"sha256", sha256_hex(bytes)},
                                     {"size", bytes.size()},
                                     {"type", "file"},
                                     {"destination", "java/electron-backend.jar"}};
    nlohmann::ordered_json manifest{
        {"version", "1.0.0"},
        {"releaseDate", "2026-12-01"},
        {"releaseNotes", nullptr},
        {"platforms", {{"mac-x64", {{"components", nlohmann::ordered_json::array({component})}}}}}};
    server.route("/version.json", HttpResponse::text(manifest.dump()));

    auto env = gui_env();
    env["HOME"] = (tmp_ / "home").string();
    env["ZEL_UPDATE_URL"] = server.base_url();
    fs::create_directories(tmp_ / "home");
    follow_window_ = true;
    Child launcher(private_applications_script(), env, {"WAYLAND_DISPLAY"}, tmp_.path(),
                   {(tmp_ / "apps").string(), ZEL_LAUNCHER_BINARY});
    window_ = x_->find_window(TITLE);
    ASSERT_TRUE(window_) << launcher.err();

    const std::string message = "Downloading Backend (1/1)...";
    const auto& m = metrics();
    auto detail = [&](std::string_view text) {
        return m.width(m.fonts().detail, ui::DETAIL_TEXT_SIZE, text);
    };
    // Digits are all as wide as each other: the narrowest line that tells the
    // time left, and the widest this download can have.
    // The line names the component its figures belong to.
    const float narrowest = detail("Backend: 0.0 MB of 40.0 MB · 0.0 MB/s · about 0 s left");
    const float widest = detail("Backend: 00.0 MB of 40.0 MB · 000 kB/s · about 00 min left");
    const int bar_top = Layout::indicator_top(1);
    const int line_top = bar_top + Layout::frame_height() + static_cast<int>(ui::DETAIL_SPACE);
    const int line_height = static_cast<int>(ui::DETAIL_TEXT_SIZE);
    auto downloading = [&](const Image& image) {
        Problems problems;
        expect_header(image, line_top + line_height + 12, problems);
        expect_status_lines(image, message, problems);
        if (count(image, {Layout::LEFT, bar_top, Layout::RIGHT, bar_top + 2}, bar_fill) == 0 ||
            count(image, {Layout::LEFT, bar_top, Layout::RIGHT, bar_top + 2}, blue) == 0) {
            problems.push_back("bar: not partly filled at its place");
        }
        Box line = find(image, rows(line_top, line_height), dimmed);
        if (line.empty()) {
            problems.push_back("download line: nothing drawn");
        } else if (std::abs(line.centre_x() - Layout::CENTRE_X) > 2.5 ||
                   line.width() < narrowest - 8 || line.width() > widest + 1) {
            problems.push_back("download line: ink from x=" + std::to_string(line.x0) + " to " +
                               std::to_string(line.x1) + ", a line with the time left is " +
                               std::to_string(narrowest) + " to " + std::to_string(widest) +
                               " wide");
        }
        if (count(image, rows(line_top, line_height), white) > 0) {
            problems.push_back("download line: not in the quiet style");
        }
        return problems;
    };
    EXPECT_TRUE(expect_state("launcher-download-line", downloading, LAUNCHER_STATE_WITHIN))
        << launcher_log();

    ASSERT_TRUE(x_->request_close(*window_));
    auto exit = launcher.wait(10s);
    ASSERT_TRUE(exit) << "the launcher did not end";
    EXPECT_EQ(*exit, 0) << launcher.err();
}

// A crash on the worker left the window spinning on "Checking for
// updates..." for ever; the report went only to the standard error stream.
TEST_F(WindowTest, WorkerCrashShowsItsReportInTheWindowWithClose) {
    auto env = gui_env();
    env["HOME"] = (tmp_ / "home").string();
    env["ZEL_UPDATE_URL"] = "http://127.0.0.1:9";
    env["ZEL_TEST_WORKER_CRASH"] = "state.json unreadable";
    fs::create_directories(tmp_ / "home");
    follow_window_ = true;
    Child launcher(private_applications_script(), env, {"WAYLAND_DISPLAY"}, tmp_.path(),
                   {(tmp_ / "apps").string(), ZEL_CRASHING_LAUNCHER_BINARY});
    window_ = x_->find_window(TITLE);
    ASSERT_TRUE(window_) << launcher.err();
    // The report on the standard error stream is what the window shows.
    std::string report;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline && !report.ends_with("\n");) {
        report = launcher.err();
        std::this_thread::sleep_for(20ms);
    }
    const std::string lead = "ERROR: ";
    ASSERT_TRUE(report.starts_with(lead + "Launcher crashed: src/main/worker.cpp:")) << report;
    ASSERT_TRUE(report.ends_with(":\nstate.json unreadable\n")) << report;
    const std::string error = report.substr(lead.size(), report.size() - lead.size() - 1);
    Box button;
    ASSERT_TRUE(expect_state(
        "launcher-crash", [&](const Image& i) { return error_state(i, error, &button); },
        LAUNCHER_STATE_WITHIN))
        << launcher_log();
    ASSERT_TRUE(
        x_->click(*window_, static_cast<int>(button.centre_x()), button.y0 + button.height() / 2));
    auto exit = launcher.wait(10s);
    ASSERT_TRUE(exit) << "the launcher did not end on Close";
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(launcher.out(), "");
    EXPECT_EQ(launcher.err(), report) << "one report only";
}

// A display scaled by 2 (Xft.dpi 192): the window is 400 × 300 points, so
// 800 × 600 pixels, with everything drawn twice as large from fonts
// rasterized at that size.
TEST_F(WindowTest, ScaledDisplayDrawsEverythingInPoints) {
    ASSERT_TRUE(x_->set_resources("Xft.dpi:\t192\n"));
    auto driver = start_driver();
    ASSERT_TRUE(window_);
    std::string props = x_->properties(*window_);
    EXPECT_NE(props.find("program specified minimum size: 800 by 600"), std::string::npos) << props;
    const auto& m = metrics();
    expect_state("scaled-2x", [&](const Image& image) {
        Problems problems;
        if (image.width != 800 || image.height != 600) {
            return Problems{"window is " + std::to_string(image.width) + "x" +
                            std::to_string(image.height)};
        }
        expect_logo(image, problems, 2);
        Box title{0, 2 * Layout::TITLE_TOP, 800, 2 * (Layout::TITLE_TOP + 18)};
        Box ink = find(image, title, white);
        float expected = 2 * m.width(m.fonts().heading, ui::HEADING_TEXT_SIZE, config::APP_NAME);
        if (ink.empty() || std::abs(ink.centre_x() - 400) > 3 || ink.width() > expected + 2 ||
            ink.width() < expected - 12) {
            problems.push_back("product name: ink " + std::to_string(ink.width()) +
                               " px wide, expected " + std::to_string(expected));
        }
        return problems;
    });
    driver->send("finish");
    EXPECT_TRUE(driver->wait(5s));
}

// An X server without GLX: the window cannot get its OpenGL context, and the
// console mode takes over with the workflow that is already running.
class WindowWithoutGlxTest : public WindowTest {
    std::vector<std::string> extra_server_args() const override { return {"-extension", "GLX"}; }
};

TEST_F(WindowWithoutGlxTest, LauncherFallsBackToTheConsoleMode) {
    auto env = gui_env();
    env["HOME"] = (tmp_ / "home").string();
    env["ZEL_UPDATE_URL"] = "http://127.0.0.1:9";
    fs::create_directories(tmp_ / "home");
    Child launcher(private_applications_script(), env, {"WAYLAND_DISPLAY"}, tmp_.path(),
                   {(tmp_ / "apps").string(), ZEL_LAUNCHER_BINARY});
    auto exit = launcher.wait(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(launcher.out(), "");
    EXPECT_EQ(launcher.err(),
              "ERROR: Update failed: Internet connection required for first install.\n");
    std::string log = read_file(tmp_ / "home" / ".kestralvine-zel-client" / "launcher.log");
    auto warn = log.find(" WARN zel_launcher: UI error: ");
    auto failed = log.find("ERROR zel_launcher: UI failed: UI error: ");
    auto fallback = log.find(" WARN zel_launcher: Falling back to headless mode...");
    EXPECT_NE(warn, std::string::npos) << log;
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_NE(fallback, std::string::npos) << log;
    EXPECT_LT(warn, failed) << log;
    EXPECT_LT(failed, fallback) << log;
}

}  // namespace
}  // namespace zel::testing
