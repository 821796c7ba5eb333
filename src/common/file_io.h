// The launcher's low-level file work, written once: complete writes, a file
// replaced or copied in one step, and file digests. Every function works on
// plain descriptors the caller owns (usually through UniqueFd), may be called
// from any thread, and fails with the system error text alone (os_error), so
// that each caller puts its own fixed context in front.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/sha256.h"

namespace zel {

// open(2) and openat(2) with close-on-exec added, repeated while interrupted:
// the descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0);
int open_retrying(int dir_fd, const char* path, int flags, mode_t mode = 0);

// Writes all `size` bytes of `data` to `fd`, in calls of at most `max_write`
// bytes, repeating interrupted and short writes. A write that accepts no
// bytes at all fails with "failed to write whole buffer".
[[nodiscard]] Status write_all(int fd, const void* data, std::size_t size,
                               std::size_t max_write = std::numeric_limits<std::size_t>::max());

[[nodiscard]] inline Status write_all(int fd, std::string_view data) {
    return write_all(fd, data.data(), data.size());
}

// Writes all `size` bytes of `data` at `offset` without moving the
// descriptor's offset, repeating interrupted and short writes; fails as
// write_all does.
[[nodiscard]] Status pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Reads up to `size` bytes at `offset` without moving the descriptor's
// offset, repeating interrupted and short reads: fewer only at the end of the
// file.
[[nodiscard]] Result<std::size_t> pread_full(int fd, void* out, std::size_t size,
                                             std::uint64_t offset);

// Copies what `from` reads from its current offset to its end onto `to`,
// repeating interrupted reads.
[[nodiscard]] Status copy_fd(int from, int to);

// Feeds into `hash` what `fd` reads from its current offset, up to `limit`
// bytes or the end of the file, repeating interrupted reads. Returns how many
// bytes were fed: fewer than `limit` only when the file ended first.
[[nodiscard]] Result<std::uint64_t> hash_fd(
    int fd, Sha256& hash, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

struct FileDigest {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

// The digest and size of what `fd` reads from its current offset to its end.
[[nodiscard]] Result<FileDigest> fd_sha256(int fd);

// SHA-256 of a file's whole content as 64 lower-case hexadecimal digits.
// Links are followed; anything readable (a pipe too) is read to its end.
[[nodiscard]] Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// The whole content of a file, read through plain system calls (links
// followed, interrupted reads repeated).
// With `max_bytes`, a file longer than that fails with "larger than {} bytes"
// once that much has been read, so a damaged or hostile file costs no more.
[[nodiscard]] Result<std::string> read_whole_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Flushes `directory` itself, so that a rename inside it survives a crash.
[[nodiscard]] Status sync_directory(const std::filesystem::path& directory);

// Gives `path` the content `data` in one step: the bytes go to `temp`
// (created or truncated, mode 0666 before the umask), are flushed to disk and
// renamed over `path`, and the directory is flushed (best effort: the new
// content is in place by then). On failure `temp` is removed and `path` keeps
// its old content. The caller chooses the temporary name because it alone
// knows who else might write the same file at the same time.
// REQUIRES: `temp` lies in the directory of `path`, and no one else writes
// `temp` meanwhile.
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& path,
                                             std::string_view data,
                                             const std::filesystem::path& temp);

// replace_file_atomically through "<name>.tmp-<process id>" beside `path`,
// for files that only one process at a time writes (a lock, or a folder of
// its own, sees to that). Such a temporary file left by a crash is the
// caller's to clear.
[[nodiscard]] Status replace_file_contents(const std::filesystem::path& path,
                                           std::string_view data);

// A new file named `name` with its trailing "XXXXXX" replaced by random
// characters, created exclusively with mode 0600, close-on-exec and open for
// reading and writing; `name` then holds the name made. The descriptor, or -1
// with errno set.
int make_temp_file(std::string& name);

// A new folder "<prefix>XXXXXX" (mode 0700) in the system's temporary
// folder, the random characters made as for make_temp_file.
[[nodiscard]] Result<std::filesystem::path> make_temp_directory(std::string_view prefix);

// The temporary name copy_file_atomically uses for `target`: "." + the
// target's name + "." + six random characters, beside the target. A prefix
// for whoever clears leftovers of an interrupted copy.
std::string copy_temp_prefix(const std::filesystem::path& target);

// Copies `source` over `target` in one step: through a temporary file beside
// the target (see copy_temp_prefix) that is flushed and renamed over the
// target only once complete, so a failed copy (a full disk, an unreadable
// source) never leaves a truncated file in the target's place. The copy gets
// permission bits `mode` where the system allows it (a copy that cannot get
// them is still complete and kept).
[[nodiscard]] Status copy_file_atomically(const std::filesystem::path& source,
                                          const std::filesystem::path& target, mode_t mode);

// Renames `source` over `target` in one step, but only the very file whose
// content was verified: `source` is opened, flushed to disk, hashed through
// that descriptor and given permission bits `mode` (where the system allows
// it), and renamed only when its digest is `expected_sha256` (lower-case
// hexadecimal) and the name `source` still leads to the file hashed. A link
// at `target` is replaced, not followed. The directory of `target` is flushed
// afterwards (best effort: the file is in place by then). There is no copying
// fallback, so paths on two file systems fail; on any failure `source` stays
// where it is. Errors: the system error text, "SHA256 mismatch: expected {},
// got {}", "the downloaded file changed before it could be moved into place",
// or the error of `check_content`, which (when given) is asked about the
// verified file through its descriptor before the rename.
[[nodiscard]] Status rename_verified(const std::filesystem::path& source,
                                     const std::filesystem::path& target,
                                     std::string_view expected_sha256, mode_t mode,
                                     const std::function<Status(int fd)>& check_content = {});

}  // namespace zel
