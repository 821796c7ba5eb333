// Installing a single file: copied, or moved where it lies on the same file
// system, to its destination path.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "installer/staging.h"

namespace zel::installer {

// Copies one file (contents and permission bits) to root / relative, with
// the same rules for symbolic links as install_archive. A source to be
// removed is moved into the staging area instead where it lies on the same
// file system, so its data is neither copied nor written twice.
[[nodiscard]] Status install_file(const fs::path& source, const fs::path& root,
                                  const fs::path& relative,
                                  SourceAfterUse after_use = SourceAfterUse::Keep);
[[nodiscard]] Status install_file(const fs::path& source, const fs::path& destination);
// install_file up to the rename into place: commit() does that.
[[nodiscard]] Result<StagedInstall> stage_file(const fs::path& source, const fs::path& root,
                                               const fs::path& relative,
                                               SourceAfterUse after_use = SourceAfterUse::Keep);

}  // namespace zel::installer
