// Runs the real progress window on the main thread while a second thread
// changes the status record on commands read from standard input, one a line:
//   message <text> | progress <number> | error <text> | finish
//   silent_download <done> <total> <seconds> <label>
//                                a download of <label> whose last byte came
//                                <seconds> ago, <done> of <total> bytes held
//   frames                       answers "frames <n>": frames shown so far
// Standard output gets, one a line:
//   first_frame_unix_us <n>      wall-clock time right after the first frame was shown
//   frames <n>                   on the command of that name
//   finish_to_return_us <n>      from mark_finished to run_progress_window's return
//   result ok | result error <text>
// Log entries go to standard error. A test or benchmark aid, not a test itself.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "status/launcher_status.h"
#include "ui/progress_window.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> finished_at{0};
std::atomic<long> frames_shown{0};

void say(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

// Reads with plain read(2), so the thread can stay blocked at exit.
bool read_line(std::string& line) {
    line.clear();
    char c;
    while (true) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            return !line.empty();
        }
        if (c == '\n') {
            return true;
        }
        line += c;
    }
}

void follow_commands(zel::StatusRef status) {
    std::string line;
    while (read_line(line)) {
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "message") {
            status->set_message(rest);
        } else if (verb == "progress") {
            status->set_progress(std::strtof(rest.c_str(), nullptr));
        } else if (verb == "error") {
            status->set_error(rest);
        } else if (verb == "silent_download") {
            char* at = rest.data();
            const auto done = std::strtoull(at, &at, 10);
            const auto total = std::strtoull(at, &at, 10);
            const auto seconds = std::strtol(at, &at, 10);
            const auto since = std::chrono::steady_clock::now() - std::chrono::seconds(seconds);
            status->start_transfer(*at == ' ' ? at + 1 : at, since);
            status->set_transfer(zel::DownloadTransfer{
                .done = done, .total = total, .bytes_per_second = 1e6, .reported_at = since});
        } else if (verb == "frames") {
            say("frames " + std::to_string(frames_shown.load()));
        } else if (verb == "finish") {
            finished_at = Clock::now().time_since_epoch().count();
            status->mark_finished();
        } else {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
        }
    }
}

}  // namespace

int main() {
    spdlog::set_default_logger(spdlog::stderr_logger_mt("driver"));
    auto status = std::make_shared<zel::LauncherStatus>();
    std::thread(follow_commands, status).detach();

    zel::detail::WindowHooks hooks;
    hooks.on_frame_shown = [] {
        if (frames_shown++ != 0) {
            return;
        }
        auto now = std::chrono::system_clock::now().time_since_epoch();
        say("first_frame_unix_us " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    };
    zel::Status result = zel::detail::run_progress_window(status, hooks);
    auto returned = Clock::now();
    if (auto finished = finished_at.load(); finished != 0) {
        auto elapsed = returned - Clock::time_point(Clock::duration(finished));
        say("finish_to_return_us " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    }
    say(result ? std::string("result ok") : "result error " + result.error());
    std::exit(0);
}
