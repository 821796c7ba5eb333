// A stand-in launcher for the process tests. It runs the launcher's own
// installation or self-update for real, with the real executable path and
// the real process replacement, and prints what every process it becomes
// sees. The applications folder must be given (PROBE_APPLICATIONS), so the
// probe never touches the machine's own.
//
//   PROBE_MODE=install: the workflow's installation step (install_launcher,
//                       the state saved, the relaunch) against $HOME's data
//                       directory.
//   PROBE_MODE=update:  check_launcher_update against a manifest whose
//                       mac-x64 digest is PROBE_WANT_SHA, then
//                       apply_launcher_update(PROBE_DOWNLOADED).
//   PROBE_MODE=replaced: renames PROBE_DOWNLOADED over its own file (as a
//                       second launcher's update does), then prints its
//                       executable path and check_launcher_update's answer
//                       for PROBE_WANT_SHA.
//   PROBE_MODE=report:  only the start line, into the file PROBE_REPORT
//                       (for programs started without a visible stdout).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/sha256.h"
#include "config/config.h"
#include "config/local_state.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "self_update/self_update.h"
#include "workflow/launcher_setup.h"

extern char** environ;

namespace {

using zel::platform::Env;

// The real system, with the applications folder the test gives.
class ProbeEnv final : public Env {
  public:
    explicit ProbeEnv(std::filesystem::path applications)
        : applications_(std::move(applications)) {}
    std::expected<std::filesystem::path, int> running_executable() const override {
        return Env::system().running_executable();
    }
    std::expected<void, int> replace_process(const std::filesystem::path& program) const override {
        return Env::system().replace_process(program);
    }
    std::expected<void, int> spawn_detached(
        const std::filesystem::path& program,
        const zel::platform::EnvironmentOverrides& overrides) const override {
        return Env::system().spawn_detached(program, overrides);
    }
    std::optional<std::filesystem::path> home_dir() const override {
        return Env::system().home_dir();
    }
    std::filesystem::path applications_dir() const override { return applications_; }
    std::vector<zel::platform::RunningProgram> programs_running_from(
        const std::vector<std::filesystem::path>& folders) const override {
        return Env::system().programs_running_from(folders);
    }

  private:
    std::filesystem::path applications_;
};

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One digest of the whole environment, to show it survives the replacement.
std::string environment_digest() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        entries.emplace_back(*e);
    }
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& e : entries) {
        joined += e;
        joined += '\n';
    }
    return zel::sha256_hex(joined).substr(0, 16);
}

std::string blocked_signals() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigBlk:")) {
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "?";
}

int install() {
    std::string applications = env_or_empty("PROBE_APPLICATIONS");
    if (applications.empty()) {
        std::puts("PROBE_APPLICATIONS is not set");
        return 2;
    }
    const ProbeEnv env(applications);
    auto data = zel::config::data_dir(env);
    if (!data) {
        std::puts("no home directory");
        return 2;
    }
    const auto install_path = zel::config::installed_launcher_path(*data);
    const auto state_file = zel::config::state_file_path(*data);
    auto state = zel::config::load_local_state(state_file);
    // The thread that replaces the process may block signals; the installed
    // copy must not inherit that.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    auto result = zel::set_up_launcher(state, state_file, install_path, env);
    if (result) {
        std::printf("result=%s\n", *result ? "true" : "false");
        return 0;
    }
    std::printf("error=%s\n", result.error().c_str());
    return 1;
}

int update() {
    zel::version_check::LauncherVersionManifest manifest;
    manifest.version = "2026.0.9";
    manifest.platforms[std::string(zel::config::PLATFORM_KEY)] = {
        .url = "launcher", .sha256 = env_or_empty("PROBE_WANT_SHA"), .size = 0};
    if (!zel::self_update::check_launcher_update(manifest, Env::system())) {
        std::puts("current");
        return 0;
    }
    std::puts("updating");
    auto applied = zel::self_update::apply_launcher_update(
        env_or_empty("PROBE_DOWNLOADED"), env_or_empty("PROBE_WANT_SHA"), Env::system());
    std::printf("error=%s\n", applied ? "none" : applied.error().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing may wait in a buffer when the process is replaced.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    auto logger = spdlog::stdout_logger_st("probe");
    logger->set_pattern("LOG %l %n: %v");
    spdlog::set_default_logger(logger);

    auto exe = Env::system().running_executable();
    std::error_code ec;
    const std::string start =
        fmt::format("start argv0={} argc={} exe={} cwd={} mark={} env={} sigblk={}\n", argv[0],
                    argc, exe ? exe->native() : "?", std::filesystem::current_path(ec).native(),
                    env_or_empty("PROBE_MARK"), environment_digest(), blocked_signals());

    std::string mode = env_or_empty("PROBE_MODE");
    if (mode == "report") {
        const std::string report = env_or_empty("PROBE_REPORT");
        {
            std::ofstream out(report + ".tmp");
            out << start;
        }
        std::filesystem::rename(report + ".tmp", report, ec);
        return ec ? 1 : 0;
    }
    std::fputs(start.c_str(), stdout);
    if (mode == "install") {
        return install();
    }
    if (mode == "update") {
        return update();
    }
    if (mode == "replaced") {
        std::filesystem::rename(env_or_empty("PROBE_DOWNLOADED"), exe.value_or(""), ec);
        auto now = Env::system().running_executable();
        zel::version_check::LauncherVersionManifest manifest;
        manifest.platforms[std::string(zel::config::PLATFORM_KEY)] = {
            .url = "launcher", .sha256 = env_or_empty("PROBE_WANT_SHA"), .size = 0};
        std::printf("exe=%s\n%s\n", now ? now->c_str() : "?",
                    zel::self_update::check_launcher_update(manifest, Env::system()) ? "outdated"
                                                                                     : "current");
        return ec ? 1 : 0;
    }
    std::puts("unknown PROBE_MODE");
    return 2;
}
