// The launcher's self-update: compare the running executable's digest with
// the launcher manifest's, and put a downloaded build in its place. The
// download itself is the workflow's, through the component downloader.
#include "self_update/self_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/log.h"
#include "common/os_error.h"
#include "platform/platform.h"

namespace zel::self_update {

namespace fs = std::filesystem;

using platform::display_path;

namespace {

// The file a rename must replace: the running path itself, or, when that is
// a link (the application bundle's, on macOS), the file it leads to.
Result<fs::path> replacement_target(const fs::path& running) {
    struct stat st;
    if (::lstat(running.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return running;
    }
    std::error_code ec;
    fs::path target = fs::canonical(running, ec);
    if (ec) {
        return fail(os_error(ec));
    }
    return target;
}

}  // namespace

std::optional<version_check::LauncherPlatformEntry> check_launcher_update(
    const version_check::LauncherVersionManifest& manifest, const platform::Env& env) {
    auto entry = version_check::launcher_platform_entry(manifest);
    if (!entry) {
        return std::nullopt;
    }
    auto running_exe = env.running_executable();
    if (!running_exe) {
        return std::nullopt;
    }
    // Exact text comparison: the manifest must give the digest in lower case.
    // An unreadable executable counts as outdated.
    auto current = file_sha256_hex(*running_exe);
    if (current && *current == entry->sha256) {
        return std::nullopt;
    }
    return entry;
}

Status apply_launcher_update(const fs::path& downloaded, std::string_view expected_sha256,
                             const platform::Env& env) {
    auto running_exe = env.running_executable();
    if (!running_exe) {
        return fail(fmt::format("Cannot determine current exe: {}", os_error(running_exe.error())));
    }
    const fs::path& running = *running_exe;
    auto& log = log::target(log::SELF_UPDATE);
    log.info("Self-update: new={} current={}", display_path(downloaded), display_path(running));

    auto cannot_replace = [](std::string_view why) -> Status {
        return fail(fmt::format("Cannot replace launcher binary: {}", why));
    };
    auto target = replacement_target(running);
    if (!target) {
        return cannot_replace(target.error());
    }
    // One atomic step, of the file that was verified; the running process
    // keeps its open image. No copying fallback: a half-written launcher
    // must never be left in place.
    if (auto renamed = rename_verified(downloaded, *target, expected_sha256, 0755); !renamed) {
        return cannot_replace(renamed.error());
    }

    log.flush();
    if (auto replaced = env.replace_process(running); !replaced) {
        return fail(fmt::format("Re-exec failed: {}", os_error(replaced.error())));
    }
    return {};
}

}  // namespace zel::self_update
