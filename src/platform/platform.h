// The few operating-system services the launcher needs that portable C++ and
// POSIX do not spell the same everywhere: the user database. The running
// executable and starting programs are reached through an Env
// (platform/env.h). Everything here is safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::platform {

namespace fs = std::filesystem;

// Home directory field of the user database entry for the real user id, if
// there is a non-empty one.
std::optional<fs::path> user_database_home();

// A process of this user's and the executable it runs.
struct RunningProgram {
    int pid = 0;
    fs::path executable;
    bool operator==(const RunningProgram&) const = default;
};

// The processes whose executable lies inside one of `folders` (each taken as
// it resolves now; one that does not exist holds nothing). Processes the
// system does not let us inspect (another user's) are not listed: they cannot
// run from this user's data directory. An executable deleted since it started
// no longer lies anywhere.
std::vector<RunningProgram> programs_running_from(const std::vector<fs::path>& folders);

// Whether `path` is `folder` or lies below it, comparing whole components
// ("app" holds "app/x" but not "apps/x"). Both should be absolute and
// normalised.
bool lies_within(const fs::path& path, const fs::path& folder);

// When the process `pid` started, as text that only compares: the same for
// one process all its life (an exec keeps it), different for a later process
// given the same id, also after a reboot. Nothing when the system does not
// tell (no such process, or one this user may not look at).
std::optional<std::string> process_start_time(int pid);

}  // namespace zel::platform
