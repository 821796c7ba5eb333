// The staging area below the data directory, where every installation is
// unpacked, copied or rebuilt before it takes its destination's place, and
// the recovery of what a killed installation left there. All operations
// block on the file system; the workflow runs them off its own thread.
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

// An installation unpacked, copied or rebuilt into the staging area, checked
// and weighed against the free space, that has not yet taken its
// destination's place: what is installed there stays untouched until
// commit(). Dropping it throws the staged copy away. Another installation may
// be staged while one commits, which lets the disk write the one while the
// other is unpacked, as long as neither destination lies inside the other
// (see nested()).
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

    // Flushes the staged copy and moves it, untouched, out of the staging
    // area into the ready area for a later start to swap in (see
    // ready_release.h); returns its name there. The staged copy is this
    // object's no more afterwards, whatever the outcome: call once.
    [[nodiscard]] Result<std::string> keep_for_later();

  private:
    std::unique_ptr<Parts> parts_;
};

// Whether one destination (relative to the data directory) is the other or
// lies inside it: such installations cannot be staged while the other
// commits, since the inner one's parent moves with the swap.
[[nodiscard]] bool nested(const fs::path& a, const fs::path& b);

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

}  // namespace zel::installer
