// Start-up and event loop of the progress window: decodes the logo, opens a
// fixed-size GLFW window with an OpenGL context, sets up Dear ImGui on it and
// draws `ui::ProgressWindow` until the window closes.
//
// Frames are paced, never spun: an idle window sleeps in the event wait until
// its next frame is due (at most 50 ms later, so it follows the status record),
// a moving spinner or bar draws at most 60 frames a second (the swap may not
// wait for a vertical blank, e.g. under a virtual X server), and input wakes
// the loop for a prompt redraw within the same cap. Every resource is released
// in reverse order on every path by the guards below.
#include "ui/progress_window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#ifdef __APPLE__
#include <OpenGL/gl.h>
#else
#include <GL/gl.h>
#endif
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/assets.h"
#include "common/log.h"
#include "config/config.h"
#include "ui/progress_window_ui.h"
#include "ui/textures.h"
#include "ui/window_buttons.h"
#include "ui/window_libraries.h"

namespace zel {

namespace ui {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                                            &height, &channels, 4);
    if (pixels == nullptr) {
        const char* reason = stbi_failure_reason();
        return fail(reason ? reason : "unknown image format");
    }
    RgbaImage image{width, height, {}};
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return image;
}

std::optional<Texture> Texture::upload(std::string name, const RgbaImage& image) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) {
        return std::nullopt;
    }
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return Texture(std::move(name), texture);
}

Texture::Texture(Texture&& other) noexcept
    : name_(std::move(other.name_)), gl_name_(std::exchange(other.gl_name_, 0)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        if (gl_name_ != 0) {
            glDeleteTextures(1, &gl_name_);
        }
        name_ = std::move(other.name_);
        gl_name_ = std::exchange(other.gl_name_, 0);
    }
    return *this;
}

Texture::~Texture() {
    if (gl_name_ != 0) {
        glDeleteTextures(1, &gl_name_);
    }
}

ImTextureID Texture::id() const {
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(gl_name_));
}

}  // namespace ui

namespace {

constexpr std::string_view CANNOT_LOAD_ICON = "Cannot load icon: {}";
constexpr std::string_view UI_ERROR = "UI error: {}";

constexpr double MIN_FRAME_INTERVAL = 1.0 / 60;

#ifdef __APPLE__
constexpr const char* GLSL_VERSION = "#version 150";
#else
constexpr const char* GLSL_VERSION = "#version 130";
#endif

// GLFW reports failures through one process-wide callback. This keeps the
// latest message so that it can become the text of "UI error: {}". Main
// thread only, like every GLFW call here.
class GlfwErrors {
  public:
    GlfwErrors() {
        current_ = this;
        previous_ = glfwSetErrorCallback(&GlfwErrors::report);
    }
    ~GlfwErrors() {
        glfwSetErrorCallback(previous_);
        current_ = nullptr;
    }
    GlfwErrors(const GlfwErrors&) = delete;
    GlfwErrors& operator=(const GlfwErrors&) = delete;

    // The latest message since the last call, if any.
    std::optional<std::string> take() { return std::exchange(latest_, std::nullopt); }
    std::string take_or(std::string_view fallback) {
        auto message = take();
        return message ? *message : std::string(fallback);
    }

  private:
    static void report(int code, const char* description) {
        if (current_ != nullptr) {
            current_->latest_ =
                description ? std::string(description) : fmt::format("GLFW error {:#x}", code);
        }
    }

    static inline GlfwErrors* current_ = nullptr;
    GLFWerrorfun previous_ = nullptr;
    std::optional<std::string> latest_;
};

class GlfwLibrary {
  public:
    GlfwLibrary() : ok_(init()) {}
    ~GlfwLibrary() {
        if (ok_) {
            glfwTerminate();
        }
    }
    GlfwLibrary(const GlfwLibrary&) = delete;
    GlfwLibrary& operator=(const GlfwLibrary&) = delete;
    bool ok() const { return ok_; }

  private:
    static bool init() {
#if defined(__APPLE__)
        // By default GLFW makes a process started from a bundle change into
        // Contents/Resources; the application the launcher starts inherits
        // the launcher's working directory, so it must stay as it was.
        glfwInitHint(GLFW_COCOA_CHDIR_RESOURCES, GLFW_FALSE);
#endif
        return glfwInit() == GLFW_TRUE;
    }

    bool ok_;
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowDeleter>;

// The ImGui context with its GLFW and OpenGL back ends, torn down in reverse.
class ImGuiSession {
  public:
    explicit ImGuiSession(GLFWwindow* window) {
        IMGUI_CHECKVERSION();
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Nothing about the window is kept between runs.
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        platform_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
        renderer_ = platform_ && ImGui_ImplOpenGL3_Init(GLSL_VERSION);
    }
    ~ImGuiSession() {
        if (renderer_) {
            ImGui_ImplOpenGL3_Shutdown();
        }
        if (platform_) {
            ImGui_ImplGlfw_Shutdown();
        }
        ImGui::DestroyContext(context_);
    }
    ImGuiSession(const ImGuiSession&) = delete;
    ImGuiSession& operator=(const ImGuiSession&) = delete;
    bool ok() const { return renderer_; }

  private:
    ImGuiContext* context_ = nullptr;
    bool platform_ = false;
    bool renderer_ = false;
};

// Points, window coordinates and pixels. On X11 window coordinates are pixels
// and GLFW_SCALE_TO_MONITOR has sized the window by the content scale, so a
// point is `content scale` coordinates. On macOS coordinates are points and the
// framebuffer carries the Retina factor.
struct Scale {
    float coords_per_point = 1;
    float pixels_per_point = 1;
    bool operator==(const Scale&) const = default;
};

std::optional<Scale> window_scale(GLFWwindow* window) {
    int width = 0, height = 0, fb_width = 0, fb_height = 0;
    glfwGetWindowSize(window, &width, &height);
    glfwGetFramebufferSize(window, &fb_width, &fb_height);
    if (width <= 0 || fb_width <= 0) {
        return std::nullopt;  // minimized: keep what we have
    }
#ifdef __APPLE__
    float coords_per_point = 1;
#else
    float x_scale = 1, y_scale = 1;
    glfwGetWindowContentScale(window, &x_scale, &y_scale);
    float coords_per_point = x_scale > 0 ? x_scale : 1;
#endif
    float framebuffer_scale = static_cast<float>(fb_width) / static_cast<float>(width);
    return Scale{coords_per_point, coords_per_point * framebuffer_scale};
}

// Fonts and sizes follow the display: rebuilt when the window lands on a
// display with another pixel density.
class Look {
  public:
    // REQUIRES: the ImGui session is set up and the GL context current.
    bool update(GLFWwindow* window) {
        auto scale = window_scale(window);
        if (!scale || (fonts_.body != nullptr && *scale == scale_)) {
            return true;
        }
        scale_ = *scale;
        ImGuiIO& io = ImGui::GetIO();
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        fonts_ = ui::add_fonts(*io.Fonts, scale_.pixels_per_point);
        io.FontGlobalScale = scale_.coords_per_point / scale_.pixels_per_point;
        ImGui::GetStyle() = ui::make_style(scale_.coords_per_point);
        return ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    const ui::Fonts& fonts() const { return fonts_; }
    float coords_per_point() const { return scale_.coords_per_point; }

  private:
    Scale scale_;
    ui::Fonts fonts_;
};

// Only errors that leave nothing to draw with end the window; others (an
// enum a driver does not know, say) are dropped.
std::optional<std::string> fatal_gl_error() {
    constexpr GLenum CONTEXT_LOST = 0x0507;
    std::optional<std::string> fatal;
    for (int i = 0; i < 16; ++i) {
        GLenum error = glGetError();
        if (error == GL_NO_ERROR) {
            break;
        }
        if (error == GL_OUT_OF_MEMORY || error == CONTEXT_LOST) {
            fatal = fmt::format("OpenGL error {:#06x}", error);
        }
    }
    return fatal;
}

Status run_loop(GLFWwindow* window, ui::ProgressWindow& progress, Look& look, GlfwErrors& errors,
                const detail::WindowHooks& hooks, WindowFrames& frames) {
    double next_frame_at = 0;
    double last_frame_at = -MIN_FRAME_INTERVAL;
    while (true) {
        // Waiting for events included: GLFW reads them from the connection.
        const WindowTurn turn(frames);
        double now = glfwGetTime();
        if (now < next_frame_at) {
            glfwWaitEventsTimeout(next_frame_at - now);
            double woken = glfwGetTime();
            if (woken < next_frame_at) {
                // An event came first (input, exposure): answer it soon, within the cap.
                next_frame_at = std::max(last_frame_at + MIN_FRAME_INTERVAL, woken);
            }
        } else {
            glfwPollEvents();
        }
        if (auto message = errors.take()) {
            return fail(fmt::format(UI_ERROR, *message));
        }
        if (glfwWindowShouldClose(window)) {
            return {};
        }
        now = glfwGetTime();
        if (now < next_frame_at) {
            continue;
        }
        last_frame_at = now;

        if (!look.update(window)) {
            return fail(fmt::format(UI_ERROR, "cannot upload the font texture"));
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ui::FrameContext frame{look.fonts(), look.coords_per_point(), now, {}};
        progress.update_frame(frame);
        if (frame.requests.close) {
            ImGui::EndFrame();
            glfwSetWindowShouldClose(window, GLFW_TRUE);
            return {};
        }
        ImGui::Render();

        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        if (width > 0 && height > 0) {
            ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            glViewport(0, 0, width, height);
            glClearColor(background.x, background.y, background.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
        }
        if (auto message = fatal_gl_error()) {
            return fail(fmt::format(UI_ERROR, *message));
        }
        if (hooks.on_frame_shown) {
            hooks.on_frame_shown();
        }

        double interval =
            frame.requests.animating
                ? MIN_FRAME_INTERVAL
                : std::max(MIN_FRAME_INTERVAL,
                           std::chrono::duration<double>(frame.requests.next_frame_within).count());
        next_frame_at = now + interval;
    }
}

Status open_and_run(StatusRef status, const detail::WindowHooks& hooks) {
#ifndef __APPLE__
    // With no display named there is no window to open, which GLFW would
    // report only once its libraries were loaded and itself set up; this is
    // its own text for it. Asked first, so that a start without a display
    // neither loads the image library nor decodes the logo for nothing.
    if (std::getenv("DISPLAY") == nullptr) {
        return fail(fmt::format(UI_ERROR, "X11: The DISPLAY environment variable is missing"));
    }
#endif
    if (auto loaded = ui::load_image_library(); !loaded) {
        return fail(fmt::format(CANNOT_LOAD_ICON, loaded.error()));
    }
    auto logo = ui::decode_png(hooks.logo_png.empty() ? assets::LOGO_PNG : hooks.logo_png);
    if (!logo) {
        return fail(fmt::format(CANNOT_LOAD_ICON, logo.error()));
    }
    if (auto loaded = ui::load_window_libraries(); !loaded) {
        return fail(fmt::format(UI_ERROR, loaded.error()));
    }

    // Opening the window is one turn with the window system, and so is
    // closing it: declared first, the turn outlives everything made below.
    WindowFrames& frames = status->window_frames();
    std::optional<WindowTurn> turn;
    turn.emplace(frames);
    GlfwErrors errors;
    GlfwLibrary glfw;
    if (!glfw.ok()) {
        return fail(
            fmt::format(UI_ERROR, errors.take_or("the window system cannot be initialized")));
    }

    const std::string title(config::APP_NAME);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, title.c_str());
    // No GLFW_COCOA_FRAME_NAME: a frame name turns on AppKit's frame autosave,
    // and nothing about the window is kept between runs.
#ifdef __APPLE__
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
#else
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
#endif
    WindowPtr window(glfwCreateWindow(static_cast<int>(ui::WINDOW_WIDTH),
                                      static_cast<int>(ui::WINDOW_HEIGHT), title.c_str(), nullptr,
                                      nullptr));
    if (!window) {
        return fail(fmt::format(UI_ERROR, errors.take_or("cannot open the window")));
    }

    // The icon is decoration: a window system that has none (macOS) may
    // refuse it without harm.
    GLFWimage icon{logo->width, logo->height, logo->pixels.data()};
    glfwSetWindowIcon(window.get(), 1, &icon);
    errors.take();
    keep_only_close_button(window.get());

    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);
    ImGuiSession imgui(window.get());
    if (!imgui.ok()) {
        return fail(fmt::format(UI_ERROR, errors.take_or("cannot set up the OpenGL renderer")));
    }
    Look look;
    if (!look.update(window.get()) || !ImGui_ImplOpenGL3_CreateDeviceObjects()) {
        return fail(fmt::format(UI_ERROR, errors.take_or("cannot set up the OpenGL renderer")));
    }
    if (auto message = errors.take()) {
        return fail(fmt::format(UI_ERROR, *message));
    }

    // Declared after the ImGui session: the texture goes before the GL context.
    std::optional<ui::Texture> logo_texture = ui::Texture::upload("logo", *logo);
    ui::ProgressWindow progress(std::move(status),
                                logo_texture ? std::optional(logo_texture->id()) : std::nullopt);
    glfwShowWindow(window.get());
    turn.reset();
    Status result = run_loop(window.get(), progress, look, errors, hooks, frames);
    turn.emplace(frames);
    // Gone from the screen at once; tearing down the renderer takes a moment more.
    glfwHideWindow(window.get());
    return result;
}

}  // namespace

namespace detail {

Status run_progress_window(StatusRef status, const WindowHooks& hooks) {
    auto& log = log::target(log::MAIN);
    log.info("Opening the progress window (OpenGL)...");
    Status result = open_and_run(std::move(status), hooks);
    if (!result) {
        log.warn("{}", result.error());
    }
    return result;
}

}  // namespace detail

Status run_progress_window(StatusRef status) {
    return detail::run_progress_window(std::move(status), {});
}

}  // namespace zel
