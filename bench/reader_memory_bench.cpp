// Peak memory of each JSON reader of the launcher: its normal input beside
// the most memory-hungry hostile inputs its limits let through. Each case runs
// in a child process of its own; the figure is the child's peak resident
// size above what it had before the reader ran, and its time. Run by hand:
//   build/zel_reader_memory_bench
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "reader_inputs.h"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    std::printf("%-22s %-8s %-40s %12s %10s\n", "reader", "input", "", "peak MiB", "ms");
    for (const auto& c : zel::bench::reader_cases()) {
        const fs::path dir =
            fs::temp_directory_path() / ("zel-reader-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            return 1;
        }
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
            const long before = status_kib("VmRSS");
            const auto start = std::chrono::steady_clock::now();
            c.run(dir);
            const auto ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            const std::string line =
                fmt::format("{:.1f} {:.0f}", (status_kib("VmHWM") - before) / 1024.0, ms);
            (void)::write(pipe_fds[1], line.data(), line.size());
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        char buffer[64] = {};
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        double peak = -1;
        double ms = -1;
        if (n > 0) {
            std::sscanf(buffer, "%lf %lf", &peak, &ms);
        }
        std::printf("%-22s %-8s %-40s %12.1f %10.0f%s\n", c.reader.c_str(),
                    c.hostile ? "hostile" : "normal", c.input.c_str(), peak, ms,
                    WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (died)");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
