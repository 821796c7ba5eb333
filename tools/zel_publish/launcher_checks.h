// What zel-publish checks of a launcher build before it publishes it: that it
// is a program of the platform's kind, which update keys it trusts and its
// release floor (read from the text the build carries, see
// src/config/update_keys.cpp.in), and that installations taking it would not
// be locked out by the release they take it from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "executable/executable_format.h"

namespace zel::publish {

struct LauncherKeys {
    std::vector<std::string> keys;  // base64; none: a build without keys
    std::string release_floor;      // RFC 3339; empty without keys
};

struct LauncherBuild {
    executable::Format format;
    // Nothing when the file carries no key record (not a launcher of ours).
    std::optional<LauncherKeys> keys;
};

// Reads `file` as a launcher build: refuses a file that is not a program (with
// what it is instead) or lacks its executable bit. The key record is read from
// the slice `platform` runs when there is one, else from the first.
[[nodiscard]] Result<LauncherBuild> read_launcher_build(
    const std::filesystem::path& file, const std::optional<executable::Target>& platform);

// Refuses a build whose kind `platform_key` does not run; with
// `this_build_too`, also takes this build's own kind (a demo, the tests).
// Yields a warning for a platform key whose kind zel-publish does not know.
[[nodiscard]] Result<std::vector<std::string>> check_launcher_platform(
    const std::filesystem::path& file, const LauncherBuild& build, const std::string& platform_key,
    bool this_build_too);

// Refuses a build that would not take the manifests signed by
// `signing_public_key` (or, with none, unsigned manifests). `what` names the
// build in the text, e.g. "--launcher build/zel_launcher".
[[nodiscard]] Status check_launcher_trusts(const std::string& what, const LauncherBuild& build,
                                           const std::optional<std::string>& signing_public_key);

// "keys-of": the lines zel-publish prints for a build.
std::vector<std::string> describe_launcher_keys(const LauncherBuild& build);

}  // namespace zel::publish
