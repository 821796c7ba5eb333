// The delta maker: writes the delta package (format in delta/delta.h) that
// turns one unpacked component version into the next. It runs in the
// publishing tool on trusted trees and is never linked into the launcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "delta/delta.h"

namespace zel::delta_maker {

namespace fs = std::filesystem;

// How far the maker has got with the files it compresses or compares.
struct MakeProgress {
    // The file a step was just taken on: its path in the tree, empty for a
    // file component.
    std::string_view path;
    // Bytes of those files read so far, of `total`: the new file's for a
    // patch or a whole file, the old and the new file's for a large file.
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct MakeOptions {
    // Record modification times: the installer restores them from a tar.gz
    // archive, not from a ZIP.
    bool keep_times = false;
    // The zstd level of every frame; files over LARGE_INPUT are compressed
    // at no more than LARGE_INPUT_LEVEL.
    int level = 19;
    // Changed files larger than this are not patched (at most
    // MAX_PATCHED_FILE, which the launcher enforces) ...
    std::uint64_t patch_limit = delta::MAX_PATCHED_FILE;
    // ... but shipped as chunks, every range the installed file holds copied
    // from it; without it, whole. Only launchers that know chunks apply such a
    // delta: older ones refuse it and download the full component.
    bool chunks = false;
    // Where compressed whole files are kept between the deltas of one
    // publication, so each new content is compressed once; none when empty.
    fs::path frame_cache;
    // Files are compared and compressed on this many threads; 0: one per
    // processor, at most 4. The delta is the same whatever the number.
    unsigned threads = 0;
    // Called at most once per `progress_interval` of `clock`, while a file
    // is compared or compressed, from the maker's threads (one call at a time).
    std::function<void(const MakeProgress&)> progress;
    std::chrono::steady_clock::duration progress_interval = std::chrono::seconds(2);
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// Beyond this size the slower levels cost several times the time for a few
// per cent of size (patches of a runtime's 24 MB library: 2.6 s at 12, 27 s
// at 19, 20 % smaller; of its 8 MB ct.sym: 0.6 s at 12, 9 s at 19).
inline constexpr std::uint64_t LARGE_INPUT = 1ull << 20;
inline constexpr int LARGE_INPUT_LEVEL = 12;

struct MakeStats {
    std::uint64_t entries = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t patched = 0;
    std::uint64_t whole = 0;
    // Size of the written delta package.
    std::uint64_t bytes = 0;
    // The index would exceed MAX_ENTRIES or MAX_INDEX_BYTES: nothing was
    // written, since no launcher would take it.
    bool index_too_large = false;
    // Why a compressed frame could not be kept in the frame cache (the first
    // such failure), empty when every one was: the delta is whole either way,
    // only the next delta compresses that content again.
    std::string frame_cache_error;
};

// Writes the delta from the unpacked tree `old_tree` to the unpacked tree
// `new_tree` (both as the installer leaves them) to `out`. Links are never
// followed; entries other than files, directories and links are skipped, as
// the installer skips them.
[[nodiscard]] Result<MakeStats> make_tree(const fs::path& old_tree, const fs::path& new_tree,
                                          const fs::path& out, const MakeOptions& options = {});

// The same for a file component.
[[nodiscard]] Result<MakeStats> make_file(const fs::path& old_file, const fs::path& new_file,
                                          const fs::path& out, const MakeOptions& options = {});

}  // namespace zel::delta_maker
