/*
 * Starts and drives an X server and the processes under test for UI tests. Xvfb::start forks Xvfb
 * with -displayfd and reads the display number it reports back through a pipe. Child forks a
 * program with a pipe as its standard input and its standard output and error written to numbered
 * files. XSession acts on windows of one display, either by running X client tools (xdotool,
 * import, xprop) with DISPLAY set, or by opening its own Xlib connection for one call and closing
 * it again. Xvfb and Child objects kill and reap their processes when destroyed.
 */
#include "x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace zel::testing {

namespace {

// The pointers point into each string's own buffer, so `strings` must outlive the result and must
// not be changed while it is in use; the trailing nullptr is the terminator that execv and execve
// need.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Builds the child's environment as "name=value" strings: the current environ first, then names in
// `unset_env` removed, then `set_env` applied. A name in both lists therefore ends up set, and the
// result is sorted by name because it comes from a std::map.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set_env,
                                          const std::vector<std::string>& unset_env) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // A name that appears twice in environ keeps its later value.
        env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& name : unset_env)
        env.erase(name);
    for (const auto& [k, v] : set_env)
        env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// Waits up to `timeout` for `pid` to end; its exit status, -1 for a signal.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 2 ms
        // until the deadline.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A child killed by a signal still yields a value, -1, so callers can tell it apart
            // from a timeout (nullopt).
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // A waitpid error, such as a pid that is already reaped, gives nullopt, the same as
        // running past the deadline.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace

fs::path tool(const std::string& name) {
    return find_program(name).value_or(fs::path(name));
}

namespace {

// One X client tool run against `display`.
ProcessResult run_x_tool(const std::string& display, const std::string& name,
                         std::vector<std::string> args, std::chrono::milliseconds timeout = 5s) {
    ProcessOptions options;
    options.args = std::move(args);
    // Only DISPLAY is given in set_env, so the tool connects to this session's server.
    options.set_env = {{"DISPLAY", display}};
    options.timeout = timeout;
    return run_process(tool(name), options);
}

}  // namespace

// Tries each PATH directory in order and returns the first candidate that is executable. An empty
// segment, as in "a::b" or a trailing colon, gives the bare name, which access() resolves against
// the current directory.
std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Falls back to "/usr/bin:/bin" when PATH is unset.
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Using `<=` rather than `<` lets a trailing empty segment be tried: for "/a:" the candidates
    // are "/a/name" and then "name".
    while (start <= dirs.size()) {
        auto colon = dirs.find(':', start);
        // When there is no colon left, `colon - start` is huge and substr takes the rest of the
        // string.
        fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return std::nullopt;
}

std::unique_ptr<Xvfb> Xvfb::start(const std::vector<std::string>& extra_args, std::string& error) {
    auto program = find_program("Xvfb");
    if (!program) {
        error = "Xvfb is not installed";
        return nullptr;
    }
    // The child inherits the write end ready[1], and its number is passed to -displayfd; the
    // parent reads the display number from ready[0].
    int ready[2];
    if (pipe(ready) != 0) {
        error = "pipe failed";
        return nullptr;
    }
    std::vector<std::string> args{
        program->string(), "-displayfd", std::to_string(ready[1]), "-screen", "0", "1024x768x24",
        "-nolisten", "tcp",
        // No reset when the last client leaves: the next could not connect meanwhile.
        "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto argv = c_strings(args);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // Sends the server's stdin, stdout and stderr to /dev/null; only the displayfd pipe
        // carries anything back.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the parent's atexit handlers and stdio flushing
        // in the forked copy.
        _exit(127);
    }
    // The parent must close its write end; otherwise read() would never see EOF if Xvfb exits
    // without reporting a display.
    close(ready[1]);
    // Xvfb writes the display number it took once it accepts connections.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls in 100 ms slices for up to 10 s, and stops at the first newline, at EOF or on a read
    // error.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{ready[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char buffer[32];
        ssize_t n = read(ready[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    close(ready[0]);
    // Strips trailing newline and space characters, so a report of "1\n" becomes display ":1".
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    // No number means the server is not usable, so it is killed and reaped here rather than left
    // running.
    if (number.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        error = "Xvfb did not report a display";
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it; `new` is used here instead.
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

// Asks the server to stop with SIGTERM and gives it 5 s; after that SIGKILL and a blocking waitpid
// make sure the process is reaped.
Xvfb::~Xvfb() {
    kill(pid_, SIGTERM);
    if (!wait_for(pid_, 5s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

Child::Child(const fs::path& program, const std::map<std::string, std::string>& set_env,
             const std::vector<std::string>& unset_env, const fs::path& output_dir,
             const std::vector<std::string>& extra_args) {
    // The counter is shared by every Child in the process, so repeated runs of one program get
    // distinct files, for example "app-1.out" and then "app-2.out" in the same directory.
    static int serial = 0;
    ++serial;
    out_path_ = output_dir / (program.filename().string() + "-" + std::to_string(serial) + ".out");
    err_path_ = output_dir / (program.filename().string() + "-" + std::to_string(serial) + ".err");
    // Environment and argv are built before fork, so the child only has to dup2, close and execve.
    auto env = environment_with(set_env, unset_env);
    auto envp = c_strings(env);
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto argv = c_strings(args);
    int in[2];
    if (pipe(in) != 0)
        throw std::runtime_error("pipe failed");
    // O_CLOEXEC closes these descriptors at exec; the copies that dup2 makes on fds 1 and 2 do not
    // carry the flag, so only they survive into the program.
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        // Both pipe ends are closed in the child after dup2, so the program sees EOF on stdin once
        // the parent closes stdin_fd_.
        close(in[0]);
        close(in[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out);
    close(err);
    // The write end is marked close-on-exec so that children started later do not inherit it and
    // keep this child's stdin open.
    stdin_fd_ = in[1];
    fcntl(stdin_fd_, F_SETFD, FD_CLOEXEC);
    // A child that has gone must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

// Closing stdin first lets the child see EOF. A child that wait() has not reaped is killed and
// reaped, so no zombie is left behind.
Child::~Child() {
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Appends the newline. A failed or short write is ignored; because SIGPIPE is ignored, writing to
// a child that has exited fails with an error instead of ending the test process.
void Child::send(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(stdin_fd_, text.data(), text.size());
}

// reaped_ is set only when waitpid has actually collected the child, so the destructor does not
// signal a pid that may since have been reused.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    auto status = wait_for(pid_, timeout);
    if (status)
        reaped_ = true;
    return status;
}

// Reads whatever the file holds at the time of the call, so it can be used while the child is
// still running.
std::string Child::out() const {
    return read_file(out_path_);
}

std::string Child::err() const {
    return read_file(err_path_);
}

// Runs `xdotool search` every 20 ms until the deadline. The title is wrapped in ^ and $ so it must
// match the whole window name; xdotool treats the pattern as a regular expression. Only the first
// line of the output, the first id found, is returned.
std::optional<std::string> XSession::find_window(const std::string& title,
                                                 std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = run_x_tool(display_, "xdotool",
                                 {"search", "--onlyvisible", "--name", "^" + title + "$"});
        if (result.exit_code == 0 && !result.out.empty()) {
            return result.out.substr(0, result.out.find('\n'));
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::optional<Image> XSession::screenshot(const std::string& window, const fs::path& png) const {
    // The "png:" prefix makes import write PNG whatever the file's extension. It gets a 10 s
    // timeout, longer than the 5 s default.
    auto result = run_x_tool(display_, "import", {"-window", window, "png:" + png.string()}, 10s);
    if (result.exit_code != 0)
        return std::nullopt;
    int width = 0, height = 0, channels = 0;
    // Asking for 4 components makes stb always return RGBA; `channels` receives the file's own
    // channel count, which is not used.
    stbi_uc* pixels = stbi_load(png.c_str(), &width, &height, &channels, 4);
    if (!pixels)
        return std::nullopt;
    // Copies width × height × 4 bytes out of the stb buffer, which is freed on the next line.
    Image image{width, height, {pixels, pixels + static_cast<std::size_t>(width) * height * 4}};
    stbi_image_free(pixels);
    return image;
}

bool XSession::click(const std::string& window, int x, int y) const {
    // With --window, the coordinates are relative to the window. The move and the left-button
    // click run in a single xdotool call.
    auto result = run_x_tool(
        display_, "xdotool",
        {"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    return result.exit_code == 0;
}

// Sends a WM_PROTOCOLS ClientMessage with WM_DELETE_WINDOW in data.l[0] straight to the window.
// With an empty event mask, X delivers it to the client that created the window. XSync makes sure
// the server has the event before the connection closes. The result only says the event was sent,
// not that the window closed.
bool XSession::request_close(const std::string& window) const {
    Display* display = XOpenDisplay(display_.c_str());
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    // The id is parsed as decimal, the form xdotool prints; std::stoul throws on text that is not
    // a number.
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

std::optional<Image> XSession::icon(const std::string& window) const {
    Display* display = XOpenDisplay(display_.c_str());
    if (!display)
        return std::nullopt;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::optional<Image> icon;
    // The long_length argument counts 32-bit units, so up to 1<<22 of them are requested. Only the
    // first image is decoded: width, height, then width × height pixels; any further images are
    // ignored.
    if (XGetWindowProperty(display, std::stoul(window), XInternAtom(display, "_NET_WM_ICON", False),
                           0, 1L << 22, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 32 && items >= 2) {
        // 32-bit items arrive as longs: width, height, then ARGB pixels.
        auto* values = reinterpret_cast<unsigned long*>(data);
        int width = static_cast<int>(values[0]);
        int height = static_cast<int>(values[1]);
        // The pixel data must be complete: a 16×16 icon needs 2 + 256 = 258 items, or no image is
        // returned.
        if (items >= 2 + static_cast<unsigned long>(width) * height) {
            icon = Image{width, height, {}};
            for (unsigned long i = 0; i < static_cast<unsigned long>(width) * height; ++i) {
                // Turns ARGB into RGBA by shifting, and each cast keeps only the low byte:
                // 0x80FF0000 becomes r=0xFF, g=0, b=0, a=0x80.
                unsigned long argb = values[2 + i];
                icon->rgba.insert(
                    icon->rgba.end(),
                    {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                     static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
            }
        }
    }
    // XGetWindowProperty allocates `data` even for a property it rejects, so it is freed whenever
    // it is set.
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return icon;
}

// Replaces RESOURCE_MANAGER on the root window with `text` as 8-bit STRING data, so only clients
// that connect afterwards see it. XSync makes the change land before returning, and the result is
// true whenever the display opened.
bool XSession::set_resources(const std::string& text) const {
    Display* display = XOpenDisplay(display_.c_str());
    if (!display)
        return false;
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

std::string XSession::properties(const std::string& window) const {
    // Only xprop's standard output is returned; its exit code is not checked.
    return run_x_tool(display_, "xprop", {"-id", window}).out;
}

}  // namespace zel::testing
