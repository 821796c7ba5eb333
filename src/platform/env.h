// The operating system as the launcher's services see it: the running
// executable, process replacement and spawning, the home and applications
// folders. The workflow hands one Env down to every service that touches
// these, so that tests can run the services against temporary folders and a
// process replacement that only records what it was asked to start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zel::platform {

// Variables set for a started program, replacing any of the same name.
using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

class Env {
  public:
    virtual ~Env() = default;

    // The real system. Lives for the whole program; safe from any thread.
    static const Env& system();

    // Path of the running executable as the system reports it, not resolved
    // further. Fails with an errno value.
    [[nodiscard]] virtual std::expected<fs::path, int> running_executable() const = 0;

    // Replaces the running process by `program` (see platform/system_calls.h).
    // The real system returns only on failure, with the errno value; a test
    // Env may return success to stand for a replacement that happened.
    [[nodiscard]] virtual std::expected<void, int> replace_process(
        const fs::path& program) const = 0;

    // Starts `program` detached (see platform/system_calls.h).
    [[nodiscard]] virtual std::expected<void, int> spawn_detached(
        const fs::path& program, const EnvironmentOverrides& overrides) const = 0;

    // HOME when set and not empty, else the user database's home directory;
    // nothing when neither is known.
    [[nodiscard]] virtual std::optional<fs::path> home_dir() const = 0;

    // The system's folder of applications ("/Applications").
    [[nodiscard]] virtual fs::path applications_dir() const = 0;

    // This user's processes running an executable from inside `folders`
    // (see platform.h): before a release is swapped in, so that nothing is
    // replaced under an application that still runs.
    [[nodiscard]] virtual std::vector<RunningProgram> programs_running_from(
        const std::vector<fs::path>& folders) const = 0;
};

}  // namespace zel::platform
