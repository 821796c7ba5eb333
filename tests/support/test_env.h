// A machine for tests of the services that take a platform::Env: the
// running executable, the home and applications folders are whatever the
// test sets, and a process replacement only records what it was asked to
// start. Programs are spawned for real.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/env.h"

namespace zel::testing {

class TestEnv final : public platform::Env {
  public:
    std::expected<std::filesystem::path, int> running = std::unexpected(ENOENT);
    std::optional<std::filesystem::path> home;
    std::filesystem::path applications = "/nonexistent/Applications";
    // What replace_process answers: by default the failure of a program the
    // system cannot run, so that the call comes back as a failed exec does.
    std::expected<void, int> replace_result = std::unexpected(ENOEXEC);
    // Runs when replace_process is called, to look at the disk at that moment.
    std::function<void(const std::filesystem::path&)> on_replace;
    // Every program replace_process was asked to start, in order.
    mutable std::vector<std::filesystem::path> replaced;

    std::expected<std::filesystem::path, int> running_executable() const override {
        return running;
    }
    std::expected<void, int> replace_process(const std::filesystem::path& program) const override {
        replaced.push_back(program);
        if (on_replace) {
            on_replace(program);
        }
        return replace_result;
    }
    std::expected<void, int> spawn_detached(
        const std::filesystem::path& program,
        const platform::EnvironmentOverrides& overrides) const override {
        return platform::Env::system().spawn_detached(program, overrides);
    }
    std::optional<std::filesystem::path> home_dir() const override { return home; }
    std::filesystem::path applications_dir() const override { return applications; }
    // What programs_running_from answers; by default the real system's answer.
    std::function<std::vector<platform::RunningProgram>(const std::vector<std::filesystem::path>&)>
        running_programs;
    std::vector<platform::RunningProgram> programs_running_from(
        const std::vector<std::filesystem::path>& folders) const override {
        return running_programs ? running_programs(folders)
                                : platform::Env::system().programs_running_from(folders);
    }
};

}  // namespace zel::testing
