// Unpacking of gzip-compressed tar archives into a directory, through
// libarchive's gzip filter and tar reader. The unpacking itself is ours, so
// that its rules are exactly those of a component installation: leading "/"
// and "." components dropped, entries with a ".." component skipped, nothing
// ever created outside the destination (symbolic links unpacked earlier
// included), regular files replacing files, links created as recorded,
// directories applied last, permission bits = header mode & 0o777, times
// restored, no owners or extended attributes. Device and FIFO entries are
// skipped. Data is streamed through libarchive's fixed buffers.
#pragma once

#include <filesystem>

#include "archive/file_hasher.h"
#include "common/byte_source.h"
#include "common/result.h"
#include "confined/space_budget.h"

namespace zel::archive {

// Unpacks the gzip-compressed tar archive open on `fd` (borrowed, not closed)
// into `destination`, which must exist. Yields the reader's or unpacker's
// error text, without a prefix of ours; paths in it are shown below
// `shown_as` when given (the place the unpacked tree is meant for). With a
// `budget`, every entry and every folder made is taken from it before it is
// written, and the unpacking stops with the budget's refusal. With a
// `hasher`, every regular file written is handed to it by its path below
// `destination` as it lies on disk (a step through a link inside the tree
// resolved); where a path repeats, its last entry is what the tree holds.
[[nodiscard]] Status unpack_tar_gz(int fd, const std::filesystem::path& destination,
                                   const std::filesystem::path& shown_as = {},
                                   confined::SpaceBudget* budget = nullptr,
                                   FileHasher* hasher = nullptr);
// The same, reading the archive from `source` as it comes. A failure of the
// source ends the unpacking with the source's error text.
[[nodiscard]] Status unpack_tar_gz(ByteSource& source, const std::filesystem::path& destination,
                                   const std::filesystem::path& shown_as = {},
                                   confined::SpaceBudget* budget = nullptr,
                                   FileHasher* hasher = nullptr);

}  // namespace zel::archive
