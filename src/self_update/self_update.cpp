// The launcher's self-update: compare the running executable's digest with
// the launcher manifest's, and put a downloaded build in its place. The
// download itself is the workflow's, through the component downloader.
#include "self_update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sha256.h"
#include "config/config.h"
#include "platform/platform.h"

namespace zel::self_update {

namespace fs = std::filesystem;

using platform::display_path;
using platform::os_error;

Result<std::string> file_sha256_hex(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(os_error(errno));
    }
    Sha256 digest;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
        if (n == 0) {
            break;
        }
        digest.update(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return digest.hex_digest();
}

std::optional<version_check::LauncherPlatformEntry> check_launcher_update(
    const version_check::LauncherVersionManifest& manifest) {
    return check_launcher_update(manifest, platform::current_exe());
}

std::optional<version_check::LauncherPlatformEntry> check_launcher_update(
    const version_check::LauncherVersionManifest& manifest,
    const std::expected<fs::path, int>& running_exe) {
    auto entry = manifest.platforms.find(std::string(config::PLATFORM_KEY));
    if (entry == manifest.platforms.end()) {
        return std::nullopt;
    }
    if (!running_exe) {
        return std::nullopt;
    }
    // Exact text comparison: the manifest must give the digest in lower case.
    // An unreadable executable counts as outdated.
    auto current = file_sha256_hex(*running_exe);
    if (current && *current == entry->second.sha256) {
        return std::nullopt;
    }
    return entry->second;
}

std::string apply_launcher_update(const fs::path& downloaded) {
    return apply_launcher_update(downloaded, SelfUpdateContext{
                                                 .running_exe = platform::current_exe(),
                                                 .replace_process = platform::replace_process,
                                             });
}

std::string apply_launcher_update(const fs::path& downloaded, const SelfUpdateContext& context) {
    if (!context.running_exe) {
        return fmt::format("Cannot determine current exe: {}",
                           os_error(context.running_exe.error()));
    }
    const fs::path& running = *context.running_exe;
    auto& log = log::target(log::SELF_UPDATE);
    log.info("Self-update: new={} current={}", display_path(downloaded), display_path(running));

    // The download was written as a plain file; a failure here shows up as
    // "Re-exec failed" below.
    (void)::chmod(downloaded.c_str(), 0755);

    // One atomic step; the running process keeps its open image. No copying
    // fallback: a half-written launcher must never be left in place.
    if (std::rename(downloaded.c_str(), running.c_str()) != 0) {
        return fmt::format("Cannot replace launcher binary: {}", os_error(errno));
    }

    log.flush();
    int err = context.replace_process(running);
    return fmt::format("Re-exec failed: {}", os_error(err));
}

}  // namespace zel::self_update
