// The record is plain text, one line per file, so that reading it builds
// nothing but the map itself:
//
//   zel-installed-files 1
//   <destination, relative to the data directory>
//   <sha256> <size> <device> <inode> <mtime s> <mtime ns> <ctime s> <ctime ns> <path>
//   ...
//
// A path is everything after the eighth space up to the line's end; a path or
// destination holding a line break is never recorded.
#include "installer/installed_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "platform/files.h"

namespace zel::installer {

namespace {

// The first line of every record; a record that begins with anything else, including another
// format number, fails to parse and so loads as an empty record.
constexpr std::string_view HEADER = "zel-installed-files 1";

// Opens the records' folder in the data directory, first creating it with mode 0700 when `create`
// is set. A folder that is already there (EEXIST) is accepted. O_NOFOLLOW makes the open fail
// where the name is a symbolic link. Callers treat an invalid descriptor as "no record".
UniqueFd open_records_dir(int root_fd, bool create) {
    const std::string name(config::INSTALLED_FILES_DIR_NAME);
    if (create && ::mkdirat(root_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return UniqueFd();
    }
    return UniqueFd(
        ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Splits off the text up to the next space (or the end).
std::string_view next_field(std::string_view& line) {
    // Without a space, substr(0, npos) takes the whole rest and leaves `line` empty. For example,
    // "ab cd" yields "ab" and leaves "cd". Because parse splits off only eight fields, a path that
    // holds spaces stays whole in the remainder.
    const std::size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    return field;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
    // Succeeds only when the whole text is one number of type T. "12" passes, "12x" fails because
    // `end` stops short, and a value too large for T fails with result_out_of_range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Nanoseconds must lie in [0, 1e9): "5 1000000000" is rejected, while negative seconds pass, since
// they are parsed as int64.
bool parse_time(std::string_view seconds, std::string_view nanoseconds, timespec& out) {
    std::int64_t s = 0;
    long ns = 0;
    if (!parse_number(seconds, s) || !parse_number(nanoseconds, ns) || ns < 0 ||
        ns >= 1'000'000'000) {
        return false;
    }
    out.tv_sec = static_cast<time_t>(s);
    out.tv_nsec = ns;
    return true;
}

}  // namespace

// The first 32 hex digits of the SHA-256 of the destination's bytes. Every destination gets a
// fixed-length name that holds no slash. parse also compares the stored destination, so two
// destinations that share a name only cost each other their record.
std::string InstalledFiles::record_name(const fs::path& steps) {
    return sha256_hex(steps.native()).substr(0, 32);
}

bool InstalledFiles::settled(const timespec& changed, const timespec& now) {
    // A change time with a zero nanosecond part is taken as a whole-second clock. For example,
    // changed 100.000000000 and now 101.9 give 100e9 + 2e9 > 101.9e9, so the file is not settled;
    // changed 100.5 and now 100.52 give 100.5e9 + 20e6 <= 100.52e9, so it is settled.
    const std::int64_t tick_ns = changed.tv_nsec == 0 ? 1'000'000'000 : 10'000'000;
    const auto ns = [](const timespec& t) {
        // 128 bits keep tv_sec * 1e9 from overflowing for any time_t value.
        return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return ns(changed) + 2 * tick_ns <= ns(now);
}

std::optional<InstalledFiles> InstalledFiles::parse(std::string_view text, const fs::path& steps) {
    // Consumes the text up to and including the next '\n'. A final line without its line break
    // rejects the whole record, as a write cut short would leave it.
    const auto line = [&](std::string_view& out) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return false;  // a record cut short ends without one
        }
        out = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    std::string_view header;
    std::string_view destination;
    // The destination line must equal `steps` byte for byte, so a record whose name happens to
    // match another destination is not used.
    if (!line(header) || header != HEADER || !line(destination) || destination != steps.native()) {
        return std::nullopt;
    }
    InstalledFiles record;
    // Every entry line must end in '\n'; the loop stops only when the text is used up exactly.
    for (std::string_view entry; !text.empty();) {
        if (!line(entry)) {
            return std::nullopt;
        }
        Identity id;
        const std::string_view sha = next_field(entry);
        const std::string_view size = next_field(entry);
        const std::string_view device = next_field(entry);
        const std::string_view inode = next_field(entry);
        const std::string_view mtime_s = next_field(entry);
        const std::string_view mtime_ns = next_field(entry);
        const std::string_view ctime_s = next_field(entry);
        const std::string_view ctime_ns = next_field(entry);
        // All eight fields must parse and a non-empty path must remain. One bad line discards the
        // whole record, not only that entry.
        if (!is_sha256_hex(sha) || !parse_number(size, id.size) ||
            !parse_number(device, id.device) || !parse_number(inode, id.inode) ||
            !parse_time(mtime_s, mtime_ns, id.mtime) || !parse_time(ctime_s, ctime_ns, id.ctime) ||
            entry.empty()) {
            return std::nullopt;
        }
        id.sha256 = sha;
        // A path listed twice keeps its later line.
        record.files_.insert_or_assign(std::string(entry), std::move(id));
    }
    return record;
}

// Every failure below yields an empty record, on which digest never matches, so the file is then
// hashed instead.
InstalledFiles InstalledFiles::load(int root_fd, const fs::path& steps) {
    UniqueFd dir = open_records_dir(root_fd, false);
    if (!dir.valid()) {
        return {};
    }
    UniqueFd fd(
        open_retrying(dir.get(), record_name(steps).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    // The size is checked before the buffer is allocated, so a huge file never allocates more than
    // MAX_RECORD_BYTES.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > MAX_RECORD_BYTES) {
        return {};
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // A read shorter than the size just taken, as from a file truncated meanwhile, yields no
    // record.
    auto n = pread_full(fd.get(), text.data(), text.size(), 0);
    if (!n || *n != text.size()) {
        return {};
    }
    return parse(text, steps).value_or(InstalledFiles{});
}

// A missing folder or record, or a failed unlink, is ignored.
void InstalledFiles::forget(int root_fd, const fs::path& steps) {
    UniqueFd dir = open_records_dir(root_fd, false);
    if (dir.valid()) {
        ::unlinkat(dir.get(), record_name(steps).c_str(), 0);
    }
}

void InstalledFiles::record(int root_fd, const fs::path& steps, int tree_fd,
                            const std::vector<confined::PathDigest>& files) {
    timespec now{};
    // Without the time, nothing can be judged settled, so nothing is written.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return;
    }
    record(root_fd, steps, tree_fd, files, now);
}

void InstalledFiles::record(int root_fd, const fs::path& steps, int tree_fd,
                            const std::vector<confined::PathDigest>& files, const timespec& now) {
    // A destination with a line break would split the record's second line, so it gets no record.
    if (steps.native().find('\n') != std::string::npos) {
        return;
    }
    // Maps each path to a view of the digest in its last entry; the views point into `files`,
    // which outlives the map.
    std::unordered_map<std::string_view, std::string_view> last;
    for (const confined::PathDigest& file : files) {
        last.insert_or_assign(file.path, file.sha256);
    }
    std::string text = fmt::format("{}\n{}\n", HEADER, steps.native());
    for (const confined::PathDigest& file : files) {
        const auto it = last.find(file.path);
        // Compares the digests' addresses, not their contents, so only the very last entry of a
        // path is written. For example, with [a:x, b:y, a:z], `last[a]` views the third entry, and
        // the first `a` is skipped even when x equals z.
        if (it == last.end() || it->second.data() != file.sha256.data()) {
            continue;  // a later entry of the same path holds its digest
        }
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link count as not regular. Missing files, empty paths, paths
        // with line breaks and files changed too recently are all left out.
        if (file.path.empty() || file.path.find('\n') != std::string::npos ||
            ::fstatat(tree_fd, file.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || !settled(platform::change_time(st), now)) {
            continue;
        }
        const timespec mtime = platform::modification_time(st);
        const timespec ctime = platform::change_time(st);
        // The nine fields go in the order parse reads them, with the path last so that it may hold
        // spaces.
        fmt::format_to(std::back_inserter(text), "{} {} {} {} {} {} {} {} {}\n", file.sha256,
                       static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(mtime.tv_sec), mtime.tv_nsec,
                       static_cast<std::int64_t>(ctime.tv_sec), ctime.tv_nsec, file.path);
        // Past the limit the whole record is dropped and nothing is written.
        if (text.size() > MAX_RECORD_BYTES) {
            return;
        }
    }
    UniqueFd dir = open_records_dir(root_fd, true);
    if (!dir.valid()) {
        return;
    }
    const std::string name = record_name(steps);
    // The pid in the temporary name keeps two processes from writing one file. The rename makes
    // the record appear whole or not at all.
    const std::string temp = fmt::format("{}.tmp-{}", name, ::getpid());
    // O_TRUNC empties a temporary file that an earlier process with the same pid left behind.
    UniqueFd fd(open_retrying(dir.get(), temp.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return;
    }
    // Not flushed: a record that a crash leaves cut short or empty no longer
    // parses, and one that is whole describes files that were flushed before
    // the tree was put in place.
    if (!write_all(fd.get(), text) || fd.close() != 0 ||
        ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
    }
}

// The map is keyed by std::string, so the lookup builds one from `path`. The returned view points
// into this record and lives as long as it does.
std::optional<std::string_view> InstalledFiles::digest(std::string_view path,
                                                       const struct stat& now) const {
    const auto it = files_.find(std::string(path));
    if (it == files_.end()) {
        return std::nullopt;
    }
    const Identity& id = it->second;
    // Every part of the identity must match. A replaced file differs in inode, and any write or
    // change of mode moves the change time.
    if (!S_ISREG(now.st_mode) || static_cast<std::uint64_t>(now.st_size) != id.size ||
        static_cast<std::uint64_t>(now.st_dev) != id.device ||
        static_cast<std::uint64_t>(now.st_ino) != id.inode ||
        !platform::same_time(platform::modification_time(now), id.mtime) ||
        !platform::same_time(platform::change_time(now), id.ctime)) {
        return std::nullopt;
    }
    return it->second.sha256;
}

}  // namespace zel::installer
