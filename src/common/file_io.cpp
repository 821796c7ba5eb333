/*
 * Wraps POSIX file calls so that interrupted calls are retried, short reads and writes are
 * continued, and failures come back as Result or Status values holding the errno text. On these
 * sit SHA-256 hashing of descriptors, bounded whole-file reads and atomic replacement: content is
 * written to a temporary file, flushed, renamed over the target, and then the directory is
 * flushed, while a failure removes the temporary file. rename_verified moves a file that is
 * already written into place only after its digest, an optional content check and its identity
 * under its name are confirmed.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "flush/flush.h"

namespace zel {

namespace fs = std::filesystem;

namespace {

// Bytes per read when copying or hashing: large enough that the system calls
// cost little next to the copying and hashing themselves.
constexpr std::size_t READ_BYTES = 256 << 10;

// The bytes are left uninitialised; callers use only the count read_some reports as filled.
std::unique_ptr<std::uint8_t[]> read_buffer() {
    return std::make_unique_for_overwrite<std::uint8_t[]>(READ_BYTES);
}

// One read of up to `size` bytes, repeated while interrupted: the byte
// count (0 at the end) or the errno value.
std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(errno);
        }
    }
}

}  // namespace

int open_retrying(const char* path, int flags, mode_t mode) {
    return open_retrying(AT_FDCWD, path, flags, mode);
}

int open_retrying(int dir_fd, const char* path, int flags, mode_t mode) {
    for (;;) {
        // O_CLOEXEC is added to every open; only EINTR is retried, so any other failure returns -1
        // with errno still set for the caller.
        const int fd = ::openat(dir_fd, path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

namespace {

// Writes all `size` bytes, at `offset` when one is given (which then moves
// on), else at the file's position.
Status write_fully(int fd, const std::uint8_t* bytes, std::size_t size, std::size_t max_write,
                   std::optional<std::uint64_t> offset) {
    // Each call asks for at most max_write bytes; pwrite_all passes the whole size, so it asks for
    // everything at once and loops only on short writes.
    while (size > 0) {
        const std::size_t want = std::min(size, max_write);
        const ssize_t n = offset ? ::pwrite(fd, bytes, want, static_cast<off_t>(*offset))
                                 : ::write(fd, bytes, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error(errno));
        }
        // A write that takes nothing while bytes remain would loop forever, so it ends as an
        // error.
        if (n == 0) {
            return fail("failed to write whole buffer");
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        if (offset) {
            *offset += static_cast<std::uint64_t>(n);
        }
    }
    return {};
}

}  // namespace

Status write_all(int fd, const void* data, std::size_t size, std::size_t max_write) {
    return write_fully(fd, static_cast<const std::uint8_t*>(data), size, max_write, std::nullopt);
}

Status pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return write_fully(fd, static_cast<const std::uint8_t*>(data), size, size, offset);
}

Result<std::size_t> pread_full(int fd, void* out, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    // Ends early at end of file and returns the shorter count, so a caller needing all `size`
    // bytes must compare the result.
    while (got < size) {
        const ssize_t n = ::pread(fd, static_cast<std::uint8_t*>(out) + got, size - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Status copy_fd(int from, int to) {
    auto buffer = read_buffer();
    for (;;) {
        auto n = read_some(from, buffer.get(), READ_BYTES);
        if (!n) {
            return fail(os_error(n.error()));
        }
        if (*n == 0) {
            return {};
        }
        if (auto written = write_all(to, buffer.get(), *n); !written) {
            return written;
        }
    }
}

Result<std::uint64_t> hash_fd(int fd, Sha256& hash, std::uint64_t limit) {
    auto buffer = read_buffer();
    std::uint64_t fed = 0;
    // Feeds at most `limit` bytes from the descriptor's current position and returns how many went
    // into `hash`, fewer when the file ends first.
    while (fed < limit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(READ_BYTES, limit - fed));
        auto n = read_some(fd, buffer.get(), want);
        if (!n) {
            return fail(os_error(n.error()));
        }
        if (*n == 0) {
            break;
        }
        hash.update(buffer.get(), *n);
        fed += *n;
    }
    return fed;
}

Result<FileDigest> fd_sha256(int fd) {
    Sha256 hash;
    auto size = hash_fd(fd, hash);
    if (!size) {
        return fail(size.error());
    }
    return FileDigest{.sha256 = hash.hex_digest(), .size = *size};
}

Result<std::string> file_sha256_hex(const fs::path& path) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    auto digest = fd_sha256(fd.get());
    if (!digest) {
        return fail(digest.error());
    }
    return std::move(digest->sha256);
}

Result<std::string> read_whole_file(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        auto n = read_some(fd.get(), buffer, sizeof buffer);
        if (!n) {
            return fail(os_error(n.error()));
        }
        if (*n == 0) {
            return text;
        }
        // Written as a subtraction so the sum cannot overflow: with max_bytes 10 and 8 bytes held,
        // a read of 3 fails while a read of 2 reaches exactly 10 and is kept.
        if (*n > max_bytes - text.size()) {
            return fail("larger than " + std::to_string(max_bytes) + " bytes");
        }
        text.append(buffer, *n);
    }
}

Status sync_directory(const fs::path& directory) {
    // An empty parent path, as for a bare file name, stands for the working directory.
    const fs::path& named = directory.empty() ? fs::path(".") : directory;
    UniqueFd fd(open_retrying(named.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    if (auto flushed = flush::flush(fd.get(), flush::Flush::Ordered); !flushed) {
        return fail(os_error(flushed.error()));
    }
    return {};
}

namespace {

// The second half of an atomic replacement, once `done` tells how filling
// `temp` (open on `fd`) went: flush, close, rename over `target`, flush the
// directory; on any failure the temporary file goes.
Status put_in_place(UniqueFd fd, const fs::path& temp, const fs::path& target, Status done,
                    std::optional<mode_t> mode) {
    // `done` carries the first failure; later steps run, or replace it, only while it is still a
    // success, while the close always happens.
    if (done) {
        if (auto flushed = flush::flush(fd.get(), flush::Flush::Ordered); !flushed) {
            done = fail(os_error(flushed.error()));
        }
    }
    // The mode is set even when filling failed; the file is then unlinked anyway.
    if (mode) {
        (void)::fchmod(fd.get(), *mode);
    }
    if (fd.close() != 0 && done) {
        done = fail(os_error(errno));
    }
    // rename replaces `target` in one step only within one file system, so `temp` has to sit on
    // the target's file system.
    if (done && ::rename(temp.c_str(), target.c_str()) != 0) {
        done = fail(os_error(errno));
    }
    if (!done) {
        ::unlink(temp.c_str());
        return done;
    }
    // The new content is in place by now; a failed flush only costs
    // durability.
    (void)sync_directory(target.parent_path());
    return {};
}

}  // namespace

Status replace_file_atomically(const fs::path& path, std::string_view data, const fs::path& temp) {
    // O_TRUNC lets a temporary file left over from an earlier run be reused.
    UniqueFd fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    Status written = write_all(fd.get(), data);
    return put_in_place(std::move(fd), temp, path, std::move(written), std::nullopt);
}

Status replace_file_contents(const fs::path& path, std::string_view data) {
    fs::path temp = path;
    // The process id keeps two processes apart: "data.json" becomes "data.json.tmp-4242" beside
    // it.
    temp += ".tmp-" + std::to_string(::getpid());
    return replace_file_atomically(path, data, temp);
}

int make_temp_file(std::string& name) {
    // Close-on-exec in the same call: a process started meanwhile by another
    // thread never inherits the descriptor (macOS has mkostemp since 10.12).
    return ::mkostemp(name.data(), O_CLOEXEC);
}

Result<fs::path> make_temp_directory(std::string_view prefix) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) {
        return fail(os_error(ec));
    }
    std::string name = (folder / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(name.data()) == nullptr) {
        return fail(os_error(errno));
    }
    return fs::path(std::move(name));
}

std::string copy_temp_prefix(const fs::path& target) {
    // For "bin/tool" the prefix is ".tool.", and mkostemp makes a hidden name such as
    // ".tool.a1B2c3" in the same directory.
    return "." + target.filename().native() + ".";
}

Status copy_file_atomically(const fs::path& source, const fs::path& target, mode_t mode) {
    UniqueFd in(open_retrying(source.c_str(), O_RDONLY));
    if (!in.valid()) {
        return fail(os_error(errno));
    }
    // Made in the target's own directory so the final rename stays within one file system.
    std::string temp = target.parent_path() / (copy_temp_prefix(target) + "XXXXXX");
    UniqueFd out(make_temp_file(temp));
    if (!out.valid()) {
        return fail(os_error(errno));
    }
    Status copied = copy_fd(in.get(), out.get());
    return put_in_place(std::move(out), temp, target, std::move(copied), mode);
}

Status rename_verified(const fs::path& source, const fs::path& target,
                       std::string_view expected_sha256, mode_t mode,
                       const std::function<Status(int fd)>& check_content) {
    UniqueFd file(open_retrying(source.c_str(), O_RDONLY));
    if (!file.valid()) {
        return fail(os_error(errno));
    }
    if (auto flushed = flush::flush(file.get(), flush::Flush::Ordered); !flushed) {
        return fail(os_error(flushed.error()));
    }
    auto digest = fd_sha256(file.get());
    if (!digest) {
        return fail(digest.error());
    }
    // The comparison is exact, so `expected_sha256` must be spelled as hex_digest spells it.
    if (digest->sha256 != expected_sha256) {
        return fail(
            fmt::format("SHA256 mismatch: expected {}, got {}", expected_sha256, digest->sha256));
    }
    if (check_content) {
        if (auto ok = check_content(file.get()); !ok) {
            return ok;
        }
    }
    // A file that cannot get its mode is still the verified one; whoever
    // runs or reads it next reports the failure.
    (void)::fchmod(file.get(), mode);
    struct stat opened;
    struct stat named;
    // The rename acts on the name, not the descriptor, so the name is checked with lstat to still
    // be the very file that was hashed and checked; a file or link put in its place since then
    // fails here.
    if (::fstat(file.get(), &opened) != 0 || ::lstat(source.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return fail("the downloaded file changed before it could be moved into place");
    }
    // An existing `target` is replaced in the same step.
    if (::rename(source.c_str(), target.c_str()) != 0) {
        return fail(os_error(errno));
    }
    // A failed flush only costs durability.
    (void)sync_directory(target.parent_path());
    return {};
}

}  // namespace zel
