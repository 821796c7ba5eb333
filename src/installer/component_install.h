// Putting downloaded components in place on disk: unpacked archives, single
// files and delta packages, and the recovery of what a killed installation
// left behind. All operations block on the file system; the workflow runs
// them off its own thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace zel::installer {

namespace fs = std::filesystem;

// What becomes of the downloaded file an installation takes its content from.
// Removed once that content is in the staging area, before the staging area
// is flushed to disk: flushing writes every unwritten page of the file
// system, and the pages of a download that is deleted anyway are most of
// what would otherwise be written twice. A failure after that point costs
// the next start the download again.
enum class SourceAfterUse { Keep, Remove };

// An installation unpacked or copied into the staging area, checked and
// weighed against the free space, that has not yet taken its destination's
// place: what is installed there stays untouched until commit(). Dropping it
// throws the staged copy away. Another installation may be staged while one
// commits, which lets the disk write the one while the other is unpacked, as
// long as neither destination lies inside the other (see nested()).
class StagedInstall {
  public:
    struct Parts;
    explicit StagedInstall(std::unique_ptr<Parts> parts);
    StagedInstall(StagedInstall&&) noexcept;
    StagedInstall& operator=(StagedInstall&&) noexcept;
    ~StagedInstall();

    // Flushes the staged copy to disk, puts it in the destination's place and
    // flushes the directories that changed, so that once it returns a power
    // loss keeps the new installation. On failure the destination is as it
    // was. Either way the staged copy is gone afterwards: call once.
    [[nodiscard]] Status commit();

  private:
    std::unique_ptr<Parts> parts_;
};

// Whether one destination (relative to the data directory) is the other or
// lies inside it: such installations cannot be staged while the other
// commits, since the inner one's parent moves with the swap.
[[nodiscard]] bool nested(const fs::path& a, const fs::path& b);

// Replaces the whole destination directory root / relative by the archive's
// contents (ZIP, or gzip-compressed tar by the lower-cased suffix ".zip",
// ".tar.gz", ".tgz"). `root` is trusted (the data directory); no step of
// `relative` is followed if it is a symbolic link: a link on the way is
// refused (text::installer::DESTINATION_THROUGH_LINK), a link at the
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

// Rebuilds the destination root / relative from what is installed there and
// the delta package `delta` (see delta.h) in the staging area, and swaps the
// rebuilt tree (or file) in only after every entry was checked against the
// delta's list. On any failure the staging is thrown away and the installed
// destination stays as it was, so the caller can fall back to the full
// component. Links on the way are refused as for install_archive.
[[nodiscard]] Status install_delta_tree(const fs::path& delta, const fs::path& root,
                                        const fs::path& relative);
[[nodiscard]] Status install_delta_file(const fs::path& delta, const fs::path& root,
                                        const fs::path& relative);

// One line of what the recovery did, for the log.
struct RecoveryNote {
    enum class Level { Info, Warn } level = Level::Info;
    std::string text;
    bool operator==(const RecoveryNote&) const = default;
};

// Resolves what a killed installation left in the staging area below `root`
// (the data directory): a destination set aside whose replacement never
// arrived is put back; everything else there is removed. A stage whose
// set-aside destination cannot be put back holds its only copy: it stays,
// with a warning at every call, and is tried again at the next, until it is
// put back or a whole installation has taken the destination's place. Call
// before any installation, with the install lock held. Yields one line per
// leftover for the log. Never fails.
std::vector<RecoveryNote> recover_interrupted_installs(const fs::path& root);

// Sets mode 0o755 on every regular file below `directory` that starts with an
// executable signature (Mach-O, ELF, "#!"). Never fails; links are not followed.
void mark_executables(const fs::path& directory);

}  // namespace zel::installer
