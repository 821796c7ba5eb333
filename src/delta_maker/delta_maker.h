// The delta maker: writes the delta package (format in delta/delta.h) that
// turns one unpacked component version into the next. It runs in the
// publishing tool on trusted trees and is never linked into the launcher.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "delta/delta.h"

namespace zel::delta_maker {

namespace fs = std::filesystem;

struct MakeOptions {
    // Record modification times: the installer restores them from a tar.gz
    // archive, not from a ZIP.
    bool keep_times = false;
    int level = 19;
    // Changed files larger than this are not patched (at most
    // MAX_PATCHED_FILE, which the launcher enforces) ...
    std::uint64_t patch_limit = delta::MAX_PATCHED_FILE;
    // ... but shipped as chunks, the unchanged ones copied from the installed
    // file; without it, whole. Only launchers that know chunks apply such a
    // delta: older ones refuse it and download the full component.
    bool chunks = false;
    // Where compressed whole files are kept between the deltas of one
    // publication, so each new content is compressed once; none when empty.
    fs::path frame_cache;
};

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
