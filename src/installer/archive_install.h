// Installing an archive: the whole destination directory replaced by what a
// ZIP or a gzip-compressed tar holds.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "installer/staging.h"

namespace zel::installer {

// Replaces the whole destination directory root / relative by the archive's
// contents (ZIP, or gzip-compressed tar by the lower-cased suffix ".zip",
// ".tar.gz", ".tgz"). `root` is trusted (the data directory); no step of
// `relative` is followed if it is a symbolic link: a link on the way is
// refused (DESTINATION_THROUGH_LINK in texts.h), a link at the
// destination itself is removed and replaced, and removing the
// old tree never follows one. A ZIP is read, checked and weighed against the
// free space before the old destination is removed.
[[nodiscard]] Status install_archive(const fs::path& archive, const fs::path& root,
                                     const fs::path& relative,
                                     SourceAfterUse source = SourceAfterUse::Keep);
// The same with the destination's parent as the trusted root.
[[nodiscard]] Status install_archive(const fs::path& archive, const fs::path& destination);
// install_archive up to the swap: what it stages is put in place by commit().
[[nodiscard]] Result<StagedInstall> stage_archive(const fs::path& archive, const fs::path& root,
                                                  const fs::path& relative,
                                                  SourceAfterUse source = SourceAfterUse::Keep);

// Sets mode 0o755 on every regular file below `directory` that starts with an
// executable signature (Mach-O, ELF, "#!"). Never fails; links are not followed.
void mark_executables(const fs::path& directory);

}  // namespace zel::installer
