// Where a new file repeats its old version: the ranges a "chunks" entry
// copies from the installed file instead of shipping them. Private to the
// delta maker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zel::delta_maker {

// `size` bytes of the new file at `new_at` equal the old file's at `old_at`.
struct Copy {
    std::uint64_t new_at = 0;
    std::uint64_t old_at = 0;
    std::uint64_t size = 0;
};

// Copies of at least `min_copy` bytes (at least 64), in the new file's order
// and not overlapping there, found by anchors that depend only on content:
// a range that stayed is found wherever it moved, to the byte. The same
// inputs give the same copies. `indexed` is told each MiB of the old file
// as it is indexed.
std::vector<Copy> find_copies(std::span<const std::uint8_t> old_bytes,
                              std::span<const std::uint8_t> new_bytes, std::size_t min_copy,
                              const std::function<void(std::uint64_t)>& indexed = {});

}  // namespace zel::delta_maker
