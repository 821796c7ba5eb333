// Installing a delta package: the next version rebuilt from what is
// installed and the package, then committed like any other installation.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "installer/staging.h"

namespace zel::installer {

// Rebuilds the destination root / relative from what is installed there and
// the delta package `delta` (see delta.h) in the staging area; commit() swaps
// the rebuilt tree (or file) in. Every entry was checked against the delta's
// list before staging returns. On any failure the staging is thrown away and
// the installed destination stays as it was, so the caller can fall back to
// the full component. Links on the way are refused as for install_archive.
// The installed destination must stay as it is until the commit: stage a
// delta only once every commit queued before it has finished.
[[nodiscard]] Result<StagedInstall> stage_delta_tree(const fs::path& delta, const fs::path& root,
                                                     const fs::path& relative);
[[nodiscard]] Result<StagedInstall> stage_delta_file(const fs::path& delta, const fs::path& root,
                                                     const fs::path& relative);
// Staged and committed at once.
[[nodiscard]] Status install_delta_tree(const fs::path& delta, const fs::path& root,
                                        const fs::path& relative);
[[nodiscard]] Status install_delta_file(const fs::path& delta, const fs::path& root,
                                        const fs::path& relative);

}  // namespace zel::installer
