// Unpacking a ZIP from its front while it arrives: entries from their local
// headers, in the order they lie in the file, then, once the whole archive is
// on disk and its digest checked, today's reader over the complete file with
// every one of its checks, and a check that its central directory describes
// exactly what was unpacked. Streaming only saves time: whenever it cannot
// give what unpacking the complete archive gives, the caller unpacks the
// complete archive into a fresh folder as before.
#pragma once

#include <filesystem>
#include <memory>

#include "archive/file_hasher.h"
#include "common/byte_source.h"
#include "common/result.h"
#include "confined/space_budget.h"

namespace zel::archive {

class ZipStream {
  public:
    // Unpacks into the empty directory open on `destination_fd` (borrowed);
    // `destination` names it in errors. Each entry is taken from `budget`
    // (borrowed, outliving the object) before it is written.
    ZipStream(int destination_fd, std::filesystem::path destination, confined::SpaceBudget& budget);
    ~ZipStream();
    ZipStream(ZipStream&&) noexcept;
    ZipStream& operator=(ZipStream&&) noexcept;

    // Unpacks the entries as their bytes come from `source`, up to the
    // central directory, and reads the rest of the stream. Until finish()
    // the tree is not the archive's: files have the mode new files get, and
    // links are files holding their target. A failure (the reason, for the
    // log, or the budget's refusal) means the streamed tree cannot be used:
    // the caller drops it and unpacks the complete archive as before.
    [[nodiscard]] Status unpack(ByteSource& source);

    // Once the complete archive, its digest checked, is open on `archive_fd`
    // (borrowed): opens it with the reader as before, weighs it against
    // `budget_at_start` (the budget as it was before anything was written),
    // checks that its central directory names exactly the entries unpacked,
    // at their offsets, with their methods, sizes and CRC-32, and gives the
    // tree the modes and links the directory records. With a `hasher`, every
    // file of the tree is handed to it as extraction hands them. Success: the
    // tree is what unpacking the complete archive gives. Failure: as for
    // unpack().
    [[nodiscard]] Status finish(int archive_fd, const confined::SpaceBudget& budget_at_start,
                                FileHasher* hasher);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zel::archive
