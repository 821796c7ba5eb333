// Peak memory of each JSON reader of the launcher: its normal input beside
// the most memory-hungry hostile inputs its limits let through. Each case runs
// in a fresh process of its own (this program run again with the case's
// number); the figure is that process's peak resident size above what it had
// before the input was made, so it counts the input's text as the launcher
// holds it, and the time. Run by hand:
//   build/zel_reader_memory_bench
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

// Runs case `index` in this process and prints "<peak MiB> <ms>".
int run_case(std::size_t index) {
    namespace fs = std::filesystem;
    const auto cases = zel::bench::reader_cases();
    const fs::path dir =
        fs::temp_directory_path() / ("zel-reader-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const long before = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    cases.at(index).run(dir);
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %.0f\n", (status_kib("VmHWM") - before) / 1024.0, ms);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2) {
        return run_case(std::strtoul(argv[1], nullptr, 10));
    }
    const auto cases = zel::bench::reader_cases();
    std::printf("%-22s %-8s %-40s %12s %10s\n", "reader", "input", "", "peak MiB", "ms");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string command = fmt::format("'{}' {}", argv[0], i);
        double peak = -1;
        double ms = -1;
        FILE* out = ::popen(command.c_str(), "r");
        const bool read = out != nullptr && std::fscanf(out, "%lf %lf", &peak, &ms) == 2;
        const int status = out != nullptr ? ::pclose(out) : -1;
        std::printf("%-22s %-8s %-40s %12.1f %10.0f%s\n", c.reader.c_str(),
                    c.hostile ? "hostile" : "normal", c.input.c_str(), peak, ms,
                    read && status == 0 ? "" : "  (failed)");
    }
    return 0;
}
