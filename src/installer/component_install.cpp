// Putting a downloaded, verified component in place: an archive replaces its
// whole destination directory (ZIP through our own reader, gzip-compressed
// tar through libarchive), a single file is copied to its destination path,
// and programs in an unpacked tar tree are made executable. Every operation
// blocks on the file system; callers run it off the workflow's thread, one
// at a time. Every file opened here is closed on every path (RAII).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"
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

// Removes the destination before an archive replaces it. The existence test
// follows links, the removal does not: a link is removed as a link, a
// directory with everything below it, and anything else is refused.
Status remove_destination(const fs::path& destination) {
    struct stat followed {};
    if (::stat(destination.c_str(), &followed) != 0) {
        return {};  // nothing there (a dangling link stays and fails creation)
    }
    struct stat own {};
    if (::lstat(destination.c_str(), &own) != 0) {
        return fail(
            fmt::format("Cannot remove {}: {}", shown(destination), platform::os_error(errno)));
    }
    if (S_ISLNK(own.st_mode)) {
        if (::unlink(destination.c_str()) != 0) {
            return fail(
                fmt::format("Cannot remove {}: {}", shown(destination), platform::os_error(errno)));
        }
        return {};
    }
    if (!S_ISDIR(own.st_mode)) {
        return fail(
            fmt::format("Cannot remove {}: {}", shown(destination), platform::os_error(ENOTDIR)));
    }
    std::error_code ec;
    fs::remove_all(destination, ec);
    if (ec) {
        return fail(
            fmt::format("Cannot remove {}: {}", shown(destination), platform::os_error(ec)));
    }
    return {};
}

// One file entry: parent, file, data, mode, close.
Status extract_zip_file(const zip::Entry& entry, zip::EntryReader& reader, const fs::path& output,
                        std::uint8_t* buffer) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) {
        return fail(fmt::format("Cannot create parent dir: {}", platform::os_error(ec)));
    }
    UniqueFd file(open_retrying(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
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
    if (auto mode = entry.mode()) {
        ::fchmod(file.get(), static_cast<mode_t>(*mode & 07777));  // failure ignored
    }
    if (file.close() != 0) {
        return fail(fmt::format("Cannot extract file: {}", platform::os_error(errno)));
    }
    return {};
}

Status extract_zip(const fs::path& archive_path, const fs::path& destination) {
    UniqueFd fd(open_retrying(archive_path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(
            fmt::format("Cannot open {}: {}", shown(archive_path), platform::os_error(errno)));
    }
    auto archive = zip::Archive::open(fd.get());
    if (!archive) {
        return fail(fmt::format("Cannot read ZIP: {}", archive.error()));
    }
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[COPY_BUFFER]);
    for (auto cursor = archive->entries(); !cursor.done();) {
        auto entry = cursor.next();
        if (!entry) {
            // The directory was checked when opened; only a file changed
            // underneath us gets here.
            return fail(fmt::format("Cannot read ZIP: {}", entry.error()));
        }
        auto reader = archive->open_entry(*entry);
        if (!reader) {
            return fail(fmt::format("ZIP entry error: {}", reader.error()));
        }
        const fs::path output = destination / entry_relative_path(entry->name);
        if (entry->is_directory()) {
            std::error_code ec;
            fs::create_directories(output, ec);
            if (ec) {
                return fail(fmt::format("Cannot create dir: {}", platform::os_error(ec)));
            }
            continue;
        }
        if (auto st = extract_zip_file(*entry, **reader, output, buffer.get()); !st) {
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

Status install_archive(const fs::path& archive, const fs::path& destination) {
    if (auto st = remove_destination(destination); !st) {
        return st;
    }
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) {
        return fail(
            fmt::format("Cannot create {}: {}", shown(destination), platform::os_error(ec)));
    }
    switch (archive_kind(archive)) {
        case ArchiveKind::Zip:
            return extract_zip(archive, destination);
        case ArchiveKind::TarGz:
            return extract_tar_gz(archive, destination);
        case ArchiveKind::Unknown:
            break;
    }
    return fail(fmt::format("Unknown archive format: {}", shown(archive)));
}

Status install_file(const fs::path& source, const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return fail(
                fmt::format("Cannot create dir {}: {}", shown(parent), platform::os_error(ec)));
        }
    }
    auto copy_failed = [&](int err) {
        return fail(fmt::format("Cannot copy {} to {}: {}", shown(source), shown(destination),
                                platform::os_error(err)));
    };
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
    const mode_t perms = st.st_mode & 07777;
    UniqueFd out(open_retrying(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, perms));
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
