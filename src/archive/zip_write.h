// What unpacking a ZIP from its complete file and unpacking it from its
// front while it arrives share, so that both give one tree: how entry names
// become paths, what an entry takes from the space budget, how a file entry
// is written, and which link targets are allowed. Private to the archive
// module. Blocks on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/file_hasher.h"
#include "archive/zip_reader.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "confined/space_budget.h"

namespace zel::archive::zip_write {

namespace fs = std::filesystem;

// Size of the buffer through which entry data flows.
inline constexpr std::size_t COPY_BUFFER = 256 * 1024;

// Longest link target read from an entry; a real one is a short path.
inline constexpr std::size_t MAX_LINK_TARGET = 4096;

// The path below the destination that a ZIP entry name stands for: cut at
// the first NUL, backslashes taken as separators, and only ordinary named
// components kept (root, "." and ".." dropped). May be empty.
fs::path entry_relative_path(std::string_view name);

// What a file or link entry of a ZIP takes on disk.
confined::SpaceBudget::Load entry_load(const confined::SpaceBudget& budget,
                                       const zip::Entry& entry);

// The directory of the last file entry, kept open: entries usually come
// directory by directory, so most need no walk at all.
struct ParentCache {
    fs::path relative;
    UniqueFd fd;
};

// One file entry: parent, file, data, mode, close. Every step below the
// destination is opened without following links. `buffer` holds
// COPY_BUFFER bytes. With `replaced`, tells whether a file of that name was
// there already (a name that repeats).
[[nodiscard]] Status write_file(const zip::Entry& entry, zip::EntryReader& reader,
                                int destination_fd, const fs::path& destination,
                                const fs::path& relative, ParentCache& parent, std::uint8_t* buffer,
                                FileHasher* hasher, bool* replaced = nullptr);

// The target of a link entry, read whole (MAX_LINK_TARGET + 1 bytes at most).
[[nodiscard]] Result<std::string> read_link_target(const zip::Archive& archive,
                                                   const zip::Entry& entry);

// A link may only lead to what the tree itself holds: its target is
// relative, climbs with leading ".." steps at most to the destination, and
// then only descends.
bool link_stays_inside(const fs::path& link, std::string_view target);

// Every link entry checked before anything is written, so an archive with
// one bad link leaves nothing behind.
[[nodiscard]] Status check_links(const zip::Archive& archive);

}  // namespace zel::archive::zip_write
