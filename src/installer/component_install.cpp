// Putting a downloaded, verified component in place: an archive replaces its
// whole destination directory (ZIP through our own reader, gzip-compressed
// tar through libarchive), a single file is copied to its destination path,
// and programs in an unpacked tar tree are made executable. Every operation
// blocks on the file system; callers run it off the workflow's thread, one
// at a time. Every file opened here is closed on every path (RAII).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "installer/confined_path.h"
#include "installer/installer.h"
#include "installer/tar_extract.h"
#include "installer/zip_reader.h"
#include "platform/platform.h"

namespace zel::installer {

namespace {

// Size of the buffer through which entry data and copied files flow.
constexpr std::size_t COPY_BUFFER = 256 * 1024;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string shown(const fs::path& path) {
    return platform::display_path(path);
}

// The path below the destination that a ZIP entry name stands for: cut at
// the first NUL, backslashes taken as separators, and only ordinary named
// components kept (root, "." and ".." dropped). May be empty.
fs::path entry_relative_path(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    fs::path relative;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (!part.empty() && part != "." && part != "..") {
            relative /= fs::path(std::string(part));
        }
    }
    return relative;
}

enum class ArchiveKind { Zip, TarGz, Unknown };

ArchiveKind archive_kind(const fs::path& archive) {
    const std::string& bytes = archive.native();
    if (!platform::is_valid_utf8(bytes)) {
        return ArchiveKind::Unknown;
    }
    std::string lower = bytes;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (lower.ends_with(".zip")) {
        return ArchiveKind::Zip;
    }
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) {
        return ArchiveKind::TarGz;
    }
    return ArchiveKind::Unknown;
}

std::string link_refused(const fs::path& relative) {
    return fmt::format("Invalid destination \"{}\": passes through a symbolic link",
                       shown(relative));
}

// The destination's named steps only: "./a/b/" is "a/b", so its last step is
// always a name.
fs::path named_steps(const fs::path& relative) {
    fs::path out;
    for (const fs::path& step : relative) {
        if (!step.empty() && step != ".") {
            out /= step;
        }
    }
    return out;
}

// Removes `name` in `parent_fd` with everything below it, never following a
// link: a link is removed as a link. Directories are made writable first, so
// a read-only one from an earlier archive cannot block every later update.
// One descriptor per level is held on the way down.
std::expected<void, int> remove_tree_at(int parent_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::expected<void, int>() : std::unexpected(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(errno);
        }
        return {};
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU &&
        ::fchmodat(parent_fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
        return std::unexpected(errno);
    }
    UniqueFd dir(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        return std::unexpected(errno);
    }
    std::vector<std::string> names;
    {
        const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
        if (listing < 0) {
            return std::unexpected(errno);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
        if (!entries) {
            const int err = errno;
            ::close(listing);
            return std::unexpected(err);
        }
        while (dirent* d = ::readdir(entries.get())) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
                names.emplace_back(d->d_name);
            }
        }
    }
    for (const std::string& child : names) {
        if (auto removed = remove_tree_at(dir.get(), child); !removed) {
            return removed;
        }
    }
    dir.close();
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(errno);
    }
    return {};
}

// Removes the destination `name` in `parent_fd` before an archive replaces
// it: a link as a link, a directory with everything below it; anything else
// is refused. Nothing is followed.
Status remove_destination(int parent_fd, const std::string& name, const fs::path& destination) {
    auto cannot_remove = [&](int err) {
        return fail(
            fmt::format("Cannot remove {}: {}", shown(destination), platform::os_error(err)));
    };
    struct stat own {};
    if (::fstatat(parent_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Status() : cannot_remove(errno);
    }
    if (S_ISLNK(own.st_mode)) {
        // Only the existence test follows the link: a dangling one counts as
        // nothing there and stays (creating the destination then fails).
        struct stat followed {};
        if (::fstatat(parent_fd, name.c_str(), &followed, 0) != 0) {
            return {};
        }
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0) {
            return cannot_remove(errno);
        }
        return {};
    }
    if (!S_ISDIR(own.st_mode)) {
        return cannot_remove(ENOTDIR);
    }
    if (auto removed = remove_tree_at(parent_fd, name); !removed) {
        return cannot_remove(removed.error());
    }
    return {};
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t KIB = 1024;
    if (bytes < KIB) {
        return fmt::format("{} bytes", bytes);
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / KIB;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

// Refuses to unpack more than the destination's file system has free: a
// small archive may claim gigabytes, and a full disk hurts everything else
// the user runs.
Status check_free_space(int dir_fd, std::uint64_t needed, const fs::path& destination) {
    struct statvfs fs_stat {};
    if (::fstatvfs(dir_fd, &fs_stat) != 0) {
        return {};  // unknown: the writes themselves will tell
    }
    const std::uint64_t block = fs_stat.f_frsize != 0 ? fs_stat.f_frsize : fs_stat.f_bsize;
    const std::uint64_t available = static_cast<std::uint64_t>(fs_stat.f_bavail);
    const std::uint64_t free_bytes =
        block != 0 && available > UINT64_MAX / block ? UINT64_MAX : available * block;
    if (needed > free_bytes) {
        return fail(fmt::format("Not enough disk space to unpack into {}: {} needed, {} free",
                                shown(destination), size_text(needed), size_text(free_bytes)));
    }
    return {};
}

// The directory of the last file entry, kept open: entries usually come
// directory by directory, so most need no walk at all.
struct ParentCache {
    fs::path relative;
    UniqueFd fd;
};

// One file entry: parent, file, data, mode, close. Every step below the
// destination is opened without following links.
Status extract_zip_file(const zip::Entry& entry, zip::EntryReader& reader, int destination_fd,
                        const fs::path& destination, const fs::path& relative, ParentCache& parent,
                        std::uint8_t* buffer) {
    if (relative.empty()) {
        return fail(fmt::format("Cannot create file: {}", platform::os_error(EISDIR)));
    }
    const fs::path parent_relative = relative.parent_path();
    if (!parent.fd.valid() || parent.relative != parent_relative) {
        auto opened = open_directory_below(destination_fd, destination, parent_relative, true);
        if (!opened) {
            return fail(fmt::format("Cannot create parent dir: {}",
                                    platform::os_error(opened.error().err)));
        }
        parent = {parent_relative, std::move(*opened)};
    }
    UniqueFd file(::openat(parent.fd.get(), relative.filename().c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return fail(fmt::format("Cannot create file: {}", platform::os_error(errno)));
    }
    for (;;) {
        auto n = reader.read({buffer, COPY_BUFFER});
        if (!n) {
            return fail(fmt::format("Cannot extract file: {}", n.error()));
        }
        if (*n == 0) {
            break;
        }
        if (!write_all(file.get(), buffer, *n)) {
            return fail(fmt::format("Cannot extract file: {}", platform::os_error(errno)));
        }
    }
    // Permission bits only: an archive never makes a set-user-ID,
    // set-group-ID or sticky file.
    if (auto mode = entry.mode()) {
        ::fchmod(file.get(), static_cast<mode_t>(*mode & 0777));  // failure ignored
    }
    if (file.close() != 0) {
        return fail(fmt::format("Cannot extract file: {}", platform::os_error(errno)));
    }
    return {};
}

Status extract_zip(const zip::Archive& archive, int destination_fd, const fs::path& destination) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[COPY_BUFFER]);
    ParentCache parent;
    for (auto cursor = archive.entries(); !cursor.done();) {
        auto entry = cursor.next();
        if (!entry) {
            // The directory was checked when opened; only a file changed
            // underneath us gets here.
            return fail(fmt::format("Cannot read ZIP: {}", entry.error()));
        }
        auto reader = archive.open_entry(*entry);
        if (!reader) {
            return fail(fmt::format("ZIP entry error: {}", reader.error()));
        }
        const fs::path relative = entry_relative_path(entry->name);
        if (entry->is_directory()) {
            auto made = open_directory_below(destination_fd, destination, relative, true);
            if (!made) {
                return fail(
                    fmt::format("Cannot create dir: {}", platform::os_error(made.error().err)));
            }
            continue;
        }
        if (auto st = extract_zip_file(*entry, **reader, destination_fd, destination, relative,
                                       parent, buffer.get());
            !st) {
            return st;
        }
    }
    return {};
}

Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination) {
    UniqueFd fd(open_retrying(archive_path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(
            fmt::format("Cannot open {}: {}", shown(archive_path), platform::os_error(errno)));
    }
    if (auto st = unpack_tar_gz(fd.get(), destination); !st) {
        return fail(fmt::format("Cannot extract tar.gz: {}", st.error()));
    }
    fd.close();
    mark_executables(destination);
    return {};
}

bool has_executable_signature(const std::array<std::uint8_t, 4>& b) {
    static constexpr std::array<std::array<std::uint8_t, 4>, 5> MAGIC = {{
        {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O 32-bit, little-endian
        {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O 64-bit, little-endian
        {0xFE, 0xED, 0xFA, 0xCF},  // Mach-O 64-bit, big-endian
        {0xCA, 0xFE, 0xBA, 0xBE},  // universal Mach-O
        {0x7F, 0x45, 0x4C, 0x46},  // ELF
    }};
    if (b[0] == '#' && b[1] == '!') {
        return true;
    }
    return std::find(MAGIC.begin(), MAGIC.end(), b) != MAGIC.end();
}

// Marks one non-directory entry if it is a regular file with a signature.
// O_NONBLOCK keeps a FIFO from stalling the walk; the mode is set through the
// open descriptor, so a name swapped for a link meanwhile is never followed.
void mark_file(const std::string& path) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    std::array<std::uint8_t, 4> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n =
            ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // shorter than four bytes, or unreadable
        }
        got += static_cast<std::size_t>(n);
    }
    if (has_executable_signature(head)) {
        ::fchmod(fd.get(), 0755);  // failure ignored
    }
}

}  // namespace

Status install_archive(const fs::path& archive, const fs::path& root, const fs::path& relative) {
    const fs::path steps = named_steps(relative);
    const fs::path destination = root / steps;
    const std::string name = steps.filename().native();
    if (name.empty()) {
        return fail(
            fmt::format("Cannot remove {}: {}", shown(destination), platform::os_error(EINVAL)));
    }
    auto parent = open_directory_below(root, steps.parent_path(), true);
    if (!parent) {
        if (parent.error().through_link) {
            return fail(link_refused(relative));
        }
        return fail(fmt::format("Cannot create {}: {}", shown(destination),
                                platform::os_error(parent.error().err)));
    }
    const ArchiveKind kind = archive_kind(archive);

    // A ZIP is read and weighed before the old destination goes, so a
    // damaged or oversized one leaves it in place.
    UniqueFd zip_fd;
    std::optional<zip::Archive> zip_archive;
    if (kind == ArchiveKind::Zip) {
        zip_fd = UniqueFd(open_retrying(archive.c_str(), O_RDONLY));
        if (!zip_fd.valid()) {
            return fail(
                fmt::format("Cannot open {}: {}", shown(archive), platform::os_error(errno)));
        }
        auto opened = zip::Archive::open(zip_fd.get());
        if (!opened) {
            return fail(fmt::format("Cannot read ZIP: {}", opened.error()));
        }
        zip_archive.emplace(std::move(*opened));
        if (auto st =
                check_free_space(parent->get(), zip_archive->total_uncompressed(), destination);
            !st) {
            return st;
        }
    }

    if (auto st = remove_destination(parent->get(), name, destination); !st) {
        return st;
    }
    if (::mkdirat(parent->get(), name.c_str(), 0777) != 0) {
        return fail(
            fmt::format("Cannot create {}: {}", shown(destination), platform::os_error(errno)));
    }
    UniqueFd destination_fd(
        ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destination_fd.valid()) {
        return fail(
            fmt::format("Cannot create {}: {}", shown(destination), platform::os_error(errno)));
    }
    switch (kind) {
        case ArchiveKind::Zip:
            return extract_zip(*zip_archive, destination_fd.get(), destination);
        case ArchiveKind::TarGz:
            return extract_tar_gz(archive, destination);
        case ArchiveKind::Unknown:
            break;
    }
    return fail(fmt::format("Unknown archive format: {}", shown(archive)));
}

Status install_archive(const fs::path& archive, const fs::path& destination) {
    const fs::path named = destination.has_filename() ? destination : destination.parent_path();
    return install_archive(archive, named.parent_path(), named.filename());
}

Status install_file(const fs::path& source, const fs::path& root, const fs::path& relative) {
    const fs::path steps = named_steps(relative);
    const fs::path destination = root / steps;
    auto copy_failed = [&](int err) {
        return fail(fmt::format("Cannot copy {} to {}: {}", shown(source), shown(destination),
                                platform::os_error(err)));
    };
    auto parent = open_directory_below(root, steps.parent_path(), true);
    if (!parent) {
        if (parent.error().through_link) {
            return fail(link_refused(relative));
        }
        return fail(fmt::format("Cannot create dir {}: {}", shown(destination.parent_path()),
                                platform::os_error(parent.error().err)));
    }
    const std::string name = steps.filename().native();
    if (name.empty()) {
        return copy_failed(EISDIR);
    }
    UniqueFd in(open_retrying(source.c_str(), O_RDONLY));
    if (!in.valid()) {
        return copy_failed(errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return copy_failed(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return copy_failed(EISDIR);
    }
    // A link at the destination is replaced, never written through.
    if (auto removed = remove_link_at(parent->get(), name); !removed) {
        return copy_failed(removed.error());
    }
    const mode_t perms = st.st_mode & 07777;
    UniqueFd out(::openat(parent->get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perms));
    if (!out.valid()) {
        return copy_failed(errno);
    }
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[COPY_BUFFER]);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.get(), COPY_BUFFER);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return copy_failed(errno);
        }
        if (n == 0) {
            break;
        }
        if (!write_all(out.get(), buffer.get(), static_cast<std::size_t>(n))) {
            return copy_failed(errno);
        }
    }
    // The file may have existed with other bits; the source's bits win.
    if (::fchmod(out.get(), perms) != 0) {
        return copy_failed(errno);
    }
    if (out.close() != 0) {
        return copy_failed(errno);
    }
    return {};
}

Status install_file(const fs::path& source, const fs::path& destination) {
    const fs::path named = destination.has_filename() ? destination : destination.parent_path();
    return install_file(source, named.parent_path(), named.filename());
}

void mark_executables(const fs::path& directory) {
    // The listing is taken whole and closed before descending, so the walk
    // holds one directory handle at a time however deep the tree is.
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
        if (!dir) {
            return;
        }
        while (dirent* d = ::readdir(dir.get())) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
                names.emplace_back(d->d_name);
            }
        }
    }
    for (const std::string& name : names) {
        const fs::path path = directory / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            mark_executables(path);
        } else {
            mark_file(path.native());
        }
    }
}

}  // namespace zel::installer
