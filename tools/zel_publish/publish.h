// Publishing a release for the launcher: copies the component files and the
// launcher executable into a directory that any static web server can serve,
// and writes "version.json" and "launcher-version.json" for them. It applies
// the launcher's own rules, so whatever it publishes the launcher accepts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace zel::publish {

namespace fs = std::filesystem;

struct ComponentInput {
    std::string id;
    std::string version;
    std::string type;  // "archive" or "file"
    std::string destination;
    fs::path file;
    // Publishes the archive without its single top-level folder (repacked).
    bool strip = false;
};

struct LauncherInput {
    fs::path file;
};

struct Release {
    std::string platform;
    std::optional<std::string> app_version;
    std::optional<std::string> release_date;
    std::optional<std::string> release_notes;
    std::vector<ComponentInput> components;
    std::optional<LauncherInput> launcher;
    std::optional<std::string> launcher_version;
    // Also takes a launcher of this build's own kind (ELF x86-64 on Linux)
    // for any platform key: for a demo or tests, never for installations.
    bool launcher_of_this_build = false;
    // Signs both manifests: "published" (now), "expires" (now + valid_days)
    // and the detached "version.json.sig" / "launcher-version.json.sig".
    std::optional<fs::path> signing_key;
    int valid_days = 365;
    // Signs a directory whose signatures were made with another key.
    bool rotate_key = false;
    // Signs although "published" would be older than the directory's (its
    // release was signed with a clock that ran ahead): installations that
    // took that release hold this one back until its date has passed.
    bool allow_older_release = false;
    // Earlier published files of the components (any folder below, named
    // "<id><extension>" as published), newest first by modification time:
    // each changed component gets deltas from up to `delta_depth` of them.
    // Without it, those below the output directory's files/<platform>;
    // `no_deltas` makes none.
    std::optional<fs::path> previous;
    int delta_depth = 3;
    bool no_deltas = false;
    // The share of installations offered the release for now (absent: all),
    // and whether it goes to every installation at once whatever that share.
    // Without components or an app version they re-write the current
    // release's rollout (see rollout.h).
    std::optional<unsigned> rollout;
    bool critical = false;
    // Whether an installation that can start the version it has downloads
    // the release after the launch and swaps it in at its next start; like
    // --critical, re-written (cleared when absent) with every rollout.
    bool background = false;
    // Told what takes long (unpacking and deltas of large files) while it runs.
    std::function<void(const std::string&)> progress;
};

struct Outcome {
    std::vector<std::string> published;  // one line per file put in place
    std::vector<std::string> warnings;
};

// Adds the release to the publish directory `out`. Entries of other
// platforms, and components of this platform that the release does not name,
// stay as they were. Nothing is written when the release is refused.
[[nodiscard]] Result<Outcome> publish(const Release& release, const fs::path& out);

enum class Command { Publish, Keygen, Verify, KeysOf, Help, Version };
struct Invocation {
    Command command = Command::Publish;
    Release release;
    // Keygen: the private key file to create; Verify: the directory; KeysOf: the launcher
    fs::path out;
    std::vector<std::string> public_keys;  // Verify: base64, as the launcher is built with
};

// The command line (without the program name); errors are usage errors.
[[nodiscard]] Result<Invocation> parse_command_line(std::span<const std::string> args);

std::string usage();

}  // namespace zel::publish
