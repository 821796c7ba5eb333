// Helpers for tests that drive real windows: a private Xvfb server, child
// processes with a command pipe, X screenshots decoded to pixels, clicks, and
// the window manager's close request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's full path when it is on PATH.
std::optional<fs::path> find_program(const std::string& name);
// find_program's answer, else the bare name (the run then fails visibly).
fs::path tool(const std::string& name);

// An Xvfb server on a display number it picks itself (-displayfd), ready to
// take connections once `start` returns; stopped with the object.
class Xvfb {
  public:
    // Null, with `error` set, when the server does not come up within 10 s.
    static std::unique_ptr<Xvfb> start(const std::vector<std::string>& extra_args,
                                       std::string& error);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }

  private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

// A child process whose standard input is a pipe we write lines to and whose
// output streams go to files. Killed and reaped with the object if still running.
class Child {
  public:
    // `args` follow the program name.
    Child(const fs::path& program, const std::map<std::string, std::string>& set_env,
          const std::vector<std::string>& unset_env, const fs::path& output_dir,
          const std::vector<std::string>& args = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& line);
    // The exit status, or nullopt when it is still running at the deadline
    // (or ended by a signal: -1).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool reaped_ = false;
    fs::path out_path_;
    fs::path err_path_;
};

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) × [y0, y1)
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    double centre_x() const { return (x0 + x1) / 2.0; }
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    Rgb at(int x, int y) const {
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

// Everything the tests do against one display.
class XSession {
  public:
    explicit XSession(std::string display) : display_(std::move(display)) {}
    const std::string& display() const { return display_; }

    // The id of the first window with exactly this title, waiting for it to map.
    std::optional<std::string> find_window(const std::string& title,
                                           std::chrono::milliseconds timeout = 10s) const;
    // The window's content now, from the X server (ImageMagick's import), kept as a PNG.
    std::optional<Image> screenshot(const std::string& window, const fs::path& png) const;
    // Moves the pointer to (x, y) inside the window and clicks the left button.
    bool click(const std::string& window, int x, int y) const;
    // What a window manager sends when the user clicks the title bar's close button.
    bool request_close(const std::string& window) const;
    // The window's icon (_NET_WM_ICON, the first image) as RGBA.
    std::optional<Image> icon(const std::string& window) const;
    // Replaces the X resources (RESOURCE_MANAGER of the root window) that
    // clients read when they connect, e.g. "Xft.dpi:\t192\n".
    bool set_resources(const std::string& text) const;
    // `xprop -id window` output.
    std::string properties(const std::string& window) const;

  private:
    std::string display_;
};

}  // namespace zel::testing
