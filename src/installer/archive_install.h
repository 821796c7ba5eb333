// Installing an archive: the whole destination directory replaced by what a
// ZIP or a gzip-compressed tar holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/byte_source.h"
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

// An archive staged as it downloads, from a source that hands on only
// bytes already checked block by block: unpack() runs on a thread of its own
// while the download goes on, complete() once the whole file's digest has
// matched. Streaming only saves time: whenever the streamed tree cannot be
// used (the stream failed or started again, the archive is not streamable,
// a check of the complete archive disagrees), complete() drops it and stages
// the complete file with stage_archive, with its errors. Dropping the object
// drops what was unpacked.
class StreamedStage {
  public:
    // Prepares the stage for `archive` (the download's path, which names its
    // kind) at root / relative, as stage_archive does before unpacking, with
    // `archive_size` bytes of the download still to come taken from the
    // space budget. A failure means: stage the complete file as before.
    [[nodiscard]] static Result<StreamedStage> open(const fs::path& archive, const fs::path& root,
                                                    const fs::path& relative,
                                                    std::uint64_t archive_size);
    StreamedStage(StreamedStage&&) noexcept;
    StreamedStage& operator=(StreamedStage&&) noexcept;
    ~StreamedStage();

    // Unpacks what `source` hands on. A failure is kept for complete().
    void unpack(ByteSource& source);
    // Why the streamed tree cannot be used, once unpack() returned; empty
    // when it can, so far.
    const std::string& unusable() const;

    // The staged installation, from the streamed tree when it can be used,
    // else from the complete file. Call once.
    [[nodiscard]] Result<StagedInstall> complete(SourceAfterUse source = SourceAfterUse::Keep);

    struct State;

  private:
    explicit StreamedStage(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Sets mode 0o755 on every regular file below `directory` that starts with an
// executable signature (Mach-O, ELF, "#!"). Never fails; links are not followed.
void mark_executables(const fs::path& directory);

}  // namespace zel::installer
