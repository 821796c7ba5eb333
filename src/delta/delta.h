// Delta packages: what turns an installed component version into the next
// one without downloading the whole component again. The publishing tool
// makes them from the old and new unpacked trees (or the old and new file of
// a file component); the launcher rebuilds the new tree from the installed
// destination and the delta in a staging directory and checks every rebuilt
// entry against the delta's list before anything is swapped in.
//
// Container (all integers little-endian):
//   8 bytes   magic "ZELDLT01"
//   8 bytes   length N of the index (at most MAX_INDEX_BYTES)
//   N bytes   index, one JSON object (below)
//   rest      data area: zstd frames, one per shipped file, in index order
//
// Index: {"kind": "tree" | "file", "entries": [...]}. Each entry:
//   "path"    relative path in the new tree, "/"-separated named steps only
//             (absent for a file component: the component itself)
//   "type"    "dir", "file" or "link"
//   "mode"    permission bits (0..0o777), files and directories
//   "mtime"   [seconds, nanoseconds], only where the installer sets times
//   "target"  a link's target
//   files: "size", "sha256" (of the new content) and "source", one of
//     "old"    the old file "from" unchanged (its digest is "sha256")
//     "patch"  a zstd frame made in patch-from mode with the old file "from"
//              (whose digest is "from_sha256") as the prefix
//     "data"   a zstd frame of the whole new content
//     "chunks" for files too large to patch: "ops", the new content as steps
//              over the old file "from": [0, at, size] copies size bytes of
//              it from offset at, [1, size, length] decodes the next zstd
//              frame (length bytes) into size bytes; the sizes add up to
//              "size", the lengths to "length". Launchers that predate it
//              refuse the whole package and download the full component.
//   "offset", "length": the frame's place in the data area ("patch", "data"),
//             or that of all its frames in turn ("chunks").
// A directory comes before everything in it; frames follow one another in
// index order without overlapping. Every number, path and size is checked on
// reading: a delta is downloaded data, and a hostile one must not make the
// launcher write outside the staging directory, follow a link, or use
// unbounded memory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "confined/path_digest.h"

namespace zel::delta {

namespace fs = std::filesystem;

// Files up to this size (old and new) are patched; larger changed files are
// shipped as chunks (unchanged ones copied from the installed file, the
// others compressed), so that applying never holds more than this much of
// an old file in memory.
inline constexpr std::uint64_t MAX_PATCHED_FILE = 64ull << 20;
// A delta over this share of the full component saves too little to be
// worth a second way of updating: it is neither published nor used.
inline constexpr std::uint64_t MAX_DELTA_PERCENT = 60;
inline constexpr bool delta_too_large(std::uint64_t delta_bytes, std::uint64_t full_bytes) {
    return static_cast<unsigned __int128>(delta_bytes) * 100 >
           static_cast<unsigned __int128>(full_bytes) * MAX_DELTA_PERCENT;
}
// Bounds on what a delta's index may claim. The launcher reads the index
// whole, and a parsed entry takes several times its text in memory: these
// keep the worst index well inside the launcher's memory budget, and the
// maker writes no delta beyond them (the full download serves instead).
inline constexpr std::uint64_t MAX_INDEX_BYTES = 16ull << 20;
inline constexpr std::size_t MAX_ENTRIES = 65'536;
// Values one entry may hold (itself, its keys' values, "mtime"'s two), so
// that the index parse stops as soon as a document holds more than entries
// can explain.
inline constexpr std::size_t MAX_VALUES_PER_ENTRY = 16;

// How apply_tree placed the files of the new tree.
struct ApplyStats {
    // Files taken from the installed tree without writing them: clones
    // (inodes of their own sharing the data) and hard links (the same inode).
    std::uint64_t cloned = 0;
    std::uint64_t linked = 0;
    // Of those, the files whose digest the caller proved, so not read at all.
    std::uint64_t proven = 0;
    // Files written anew, and their paths in the new tree: only these hold
    // data that is not on disk yet.
    std::vector<std::string> written;
    // Every file of the new tree with its digest, as checked.
    std::vector<confined::PathDigest> digests;
};

// The digest of the installed file at `path` (below the installed tree) that
// `now` (fstat of the file as opened) describes, when the caller can prove
// the file unchanged since that digest was taken; nothing when it cannot, and
// the file is then read and hashed.
using KnownDigest =
    std::function<std::optional<std::string_view>(std::string_view path, const struct stat& now)>;

// Rebuilds the new tree of the tree delta at `delta` into the empty directory
// open on `out_fd`, taking unchanged and patched files from the installed
// tree open on `installed_fd`. `shown` names the destination in errors. On
// failure the output directory holds a partial tree that the caller throws
// away; the installed tree is only ever read.
//
// A file that only its name (or nothing) sets apart from an installed file,
// by the delta's list and by that file's actual mode and time, is not
// written: it is checked against its listed digest and then cloned or hard
// linked from the installed file, copied only where neither can be made.
// Where `known` proves such a file's digest, it is not read at all.
// Everything else is written anew, so that no mode, time or data the new
// version sets ever reaches an inode the installed tree holds. The free
// space asked for counts only the files written anew.
[[nodiscard]] Status apply_tree(const fs::path& delta, int installed_fd, int out_fd,
                                const fs::path& shown, ApplyStats* stats = nullptr,
                                const KnownDigest& known = {});

// Writes the new file of the file delta at `delta` as `out_name` in
// `out_dir_fd`, from the installed file `installed_name` in `installed_dir_fd`.
[[nodiscard]] Status apply_file(const fs::path& delta, int installed_dir_fd,
                                const std::string& installed_name, int out_dir_fd,
                                const std::string& out_name, const fs::path& shown);

}  // namespace zel::delta
