// Unpacking an opened ZIP archive into a directory: entry names become paths
// below the destination (root, "." and ".." steps dropped, backslashes taken
// as separators), nothing is ever written through a symbolic link, and a link
// entry may only point inside the unpacked tree. Blocks on the file system.
#pragma once

#include <filesystem>

#include "archive/file_hasher.h"
#include "archive/zip_reader.h"
#include "common/result.h"
#include "confined/space_budget.h"

namespace zel::archive {

// Weighs every entry of the ZIP, and every folder its names imply, against
// `budget` before anything is written.
[[nodiscard]] Status weigh_zip(const zip::Archive& archive, const confined::SpaceBudget& budget);

// Unpacks every entry of `archive` into the empty directory open on
// `destination_fd`; `destination` names it in errors. Every link target is
// checked before anything is written, and each entry is taken from `budget`
// before it is written. On failure the directory holds a partial tree that
// the caller throws away. With a `hasher`, every file written is handed to it
// by its path below the destination, in archive order: where a name repeats,
// its last entry is what the tree holds.
[[nodiscard]] Status extract_zip(const zip::Archive& archive, int destination_fd,
                                 const std::filesystem::path& destination,
                                 confined::SpaceBudget& budget, FileHasher* hasher = nullptr);

}  // namespace zel::archive
