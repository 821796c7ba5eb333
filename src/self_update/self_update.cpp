// The launcher's self-update: compare the running executable's digest with
// the launcher manifest's, and put a downloaded build in its place. The
// download itself is the workflow's, through the component downloader.
#include "self_update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "executable/executable_format.h"
#include "flush/flush.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "self_update/texts.h"

namespace zel::self_update {

namespace fs = std::filesystem;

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

// Hashing the whole executable at every start costs more than everything
// else the launcher does before it fetches the manifests, so a digest is
// kept with what identifies the file it was taken of. A replacement by
// rename (the self-update's, an installer's copy) gives a new inode; a write
// in place changes the change time, which no caller can set back.
struct DigestRecord {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;
    std::string sha256;

    bool same_file(const DigestRecord& other) const {
        return path == other.path && device == other.device && inode == other.inode &&
               size == other.size && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
    }
};

constexpr json::Field<DigestRecord> DIGEST_RECORD_FIELDS[] = {
    {"path", &DigestRecord::path},        {"device", &DigestRecord::device},
    {"inode", &DigestRecord::inode},      {"size", &DigestRecord::size},
    {"mtimeNs", &DigestRecord::mtime_ns}, {"ctimeNs", &DigestRecord::ctime_ns},
    {"sha256", &DigestRecord::sha256},
};

// A path and a few numbers; anything longer is not ours.
constexpr std::size_t MAX_DIGEST_RECORD_BYTES = 16 << 10;

std::uint64_t nanoseconds(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

DigestRecord identity_of(const fs::path& path, const struct stat& st) {
    const timespec mtime = platform::modification_time(st);
    const timespec ctime = platform::change_time(st);
    return {path.native(),
            static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            mtime.tv_sec < 0 ? 0 : nanoseconds(mtime),
            ctime.tv_sec < 0 ? 0 : nanoseconds(ctime),
            {}};
}

// A file changed again within the same tick of the file system's clock
// would keep the times recorded: a digest is kept only for a file that has
// stood still for a while (a clock set back makes every file recent, which
// only costs the hashing).
bool settled(const DigestRecord& file, std::chrono::nanoseconds settle) {
    const auto settle_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(settle.count(), 0));
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
        return false;
    }
    const std::uint64_t at = nanoseconds(now);
    return file.mtime_ns + settle_ns <= at && file.ctime_ns + settle_ns <= at;
}

std::optional<DigestRecord> read_digest_record(const fs::path& path) {
    auto text = read_whole_file(path, MAX_DIGEST_RECORD_BYTES);
    if (!text) {
        return std::nullopt;
    }
    auto doc = json::parse(*text);
    if (!doc) {
        return std::nullopt;
    }
    auto record = json::read_record(*doc, doc->value, "digest record", DIGEST_RECORD_FIELDS);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

// A record that cannot be written only costs the hashing at the next start.
void write_digest_record(const fs::path& path, const DigestRecord& record) {
    if (!is_valid_utf8(record.path)) {
        return;  // its JSON text could never match the path again
    }
    const nlohmann::ordered_json doc = {
        {"path", record.path},     {"device", record.device},    {"inode", record.inode},
        {"size", record.size},     {"mtimeNs", record.mtime_ns}, {"ctimeNs", record.ctime_ns},
        {"sha256", record.sha256},
    };
    fs::path temp = path;
    temp += fmt::format(".tmp-{}", ::getpid());
    (void)replace_file_atomically(path, doc.dump(2) + "\n", temp);
}

}  // namespace

Result<std::string> executable_digest(const fs::path& executable, const fs::path& digest_record,
                                      std::chrono::nanoseconds settle) {
    UniqueFd file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return fail(os_error(errno));
    }
    struct stat before;
    if (::fstat(file.get(), &before) != 0) {
        return fail(os_error(errno));
    }
    DigestRecord current = identity_of(executable, before);
    if (auto recorded = read_digest_record(digest_record);
        recorded && recorded->same_file(current)) {
        return std::move(recorded->sha256);
    }
    auto digest = fd_sha256(file.get());
    if (!digest) {
        return fail(digest.error());
    }
    struct stat after;
    if (S_ISREG(before.st_mode) && ::fstat(file.get(), &after) == 0 &&
        identity_of(executable, after).same_file(current) && digest->size == current.size &&
        settled(current, settle)) {
        current.sha256 = digest->sha256;
        write_digest_record(digest_record, current);
    }
    return std::move(digest->sha256);
}

std::optional<version_check::LauncherPlatformEntry> check_launcher_update(
    const version_check::LauncherVersionManifest& manifest, const platform::Env& env,
    const std::optional<fs::path>& digest_record) {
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
    auto current = digest_record ? executable_digest(*running_exe, *digest_record)
                                 : file_sha256_hex(*running_exe);
    if (current && *current == entry->sha256) {
        return std::nullopt;
    }
    return entry;
}

Status apply_launcher_update(const fs::path& downloaded, std::string_view expected_sha256,
                             const platform::Env& env,
                             const std::function<void()>& before_restart) {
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
    // A file that cannot run here would be exec'd now and run as a script
    // or fail at every later start: the running launcher stays instead.
    auto runs_here = [](int fd) -> Status {
        const executable::Target own = executable::this_build();
        auto format = executable::read_format_of(fd);
        if (!format) {
            return fail(
                fmt::format(text::NOT_A_LAUNCHER, executable::describe(own), format.error()));
        }
        if (!executable::slice_for(*format, own)) {
            return fail(fmt::format(text::NOT_A_LAUNCHER, executable::describe(own),
                                    fmt::format("it is {}", executable::describe(*format))));
        }
        return {};
    };
    // One atomic step, of the file that was verified; the running process
    // keeps its open image. No copying fallback: a half-written launcher
    // must never be left in place.
    if (auto renamed = rename_verified(downloaded, *target, expected_sha256, 0755, runs_here);
        !renamed) {
        return cannot_replace(renamed.error());
    }

    if (before_restart) {
        before_restart();
    }
    log.flush();
    if (auto replaced = env.replace_process(running); !replaced) {
        return fail(fmt::format("Re-exec failed: {}", os_error(replaced.error())));
    }
    return {};
}

}  // namespace zel::self_update
