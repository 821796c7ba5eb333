// A rolling hash over the last WINDOW bytes marks anchors where its top
// bits are zero, the same in both files for the same content. The old
// file's anchors go into a table; at each anchor of the new file, a match
// found there is grown both ways to its full length.
#include "delta_maker/copy_finder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zel::delta_maker {

namespace {

// The gear hash of 64-bit state shifts each byte out after 64 steps: it is
// the hash of exactly the last WINDOW bytes.
constexpr std::size_t WINDOW = 64;
constexpr std::uint64_t MIX = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t MIB = 1 << 20;

const std::array<std::uint64_t, 256>& gear_table() {
    static const auto table = [] {
        std::array<std::uint64_t, 256> t{};
        std::uint64_t x = MIX;  // splitmix64: fixed, so deltas are reproducible
        for (auto& v : t) {
            x += MIX;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            v = z ^ (z >> 31);
        }
        return t;
    }();
    return table;
}

// Old-file anchors by hash: open addressing, one slot per distinct hash
// (the first anchor with it), a slot holding the hash's top bits as a tag
// and the position where the window ends.
class AnchorTable {
  public:
    explicit AnchorTable(std::uint64_t anchors) {
        bits_ = 10;
        while ((std::uint64_t{1} << bits_) < anchors * 2) {
            ++bits_;
        }
        slots_.assign(std::size_t{1} << bits_, EMPTY);
    }

    void insert(std::uint64_t hash, std::uint64_t end) {
        const std::uint64_t tag = tag_of(hash);
        for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
            if (slots_[i] == EMPTY) {
                if (used_ * 4 < slots_.size() * 3) {
                    slots_[i] = tag | end;
                    ++used_;
                }
                return;
            }
            if ((slots_[i] & TAG_MASK) == tag) {
                return;
            }
        }
    }

    // The window end of the old anchor with this hash, or EMPTY.
    std::uint64_t find(std::uint64_t hash) const {
        const std::uint64_t tag = tag_of(hash);
        for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
            if (slots_[i] == EMPTY) {
                return EMPTY;
            }
            if ((slots_[i] & TAG_MASK) == tag) {
                return slots_[i] & ~TAG_MASK;
            }
        }
    }

    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

  private:
    // Positions take the low 40 bits: files up to 1 TiB.
    static constexpr std::uint64_t TAG_MASK = ~((std::uint64_t{1} << 40) - 1);
    // Tag and home from two unrelated mixes, so that the tag tells apart
    // what shares a home. Bit 63 stays clear: no slot equals EMPTY.
    static std::uint64_t tag_of(std::uint64_t hash) {
        return ((hash ^ (hash >> 29)) * 0xbf58476d1ce4e5b9ull) & TAG_MASK &
               ~(std::uint64_t{1} << 63);
    }
    std::size_t home(std::uint64_t hash) const {
        return static_cast<std::size_t>((hash * MIX) >> (64 - bits_));
    }
    std::size_t mask() const { return slots_.size() - 1; }

    unsigned bits_;
    std::size_t used_ = 0;
    std::vector<std::uint64_t> slots_;
};

}  // namespace

std::vector<Copy> find_copies(std::span<const std::uint8_t> old_bytes,
                              std::span<const std::uint8_t> new_bytes, std::size_t min_copy,
                              const std::function<void(std::uint64_t)>& indexed) {
    min_copy = std::max(min_copy, WINDOW);
    std::vector<Copy> copies;
    if (old_bytes.size() < WINDOW || new_bytes.size() < WINDOW) {
        return copies;
    }
    const auto& gear = gear_table();
    // One anchor per 32 bytes on average, fewer for files so large that the
    // table would pass 2^24 anchors (256 MiB).
    unsigned anchor_bits = 5;
    while ((old_bytes.size() >> anchor_bits) > (std::uint64_t{1} << 24)) {
        ++anchor_bits;
    }
    const unsigned shift = 64 - anchor_bits;
    AnchorTable table(old_bytes.size() >> anchor_bits);
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < old_bytes.size(); ++i) {
        hash = (hash << 1) + gear[old_bytes[i]];
        if ((hash >> shift) == 0 && i + 1 >= WINDOW) {
            table.insert(hash, i + 1);
        }
        if (indexed && (i + 1) % MIB == 0) {
            indexed(MIB);
        }
    }
    if (indexed && old_bytes.size() % MIB != 0) {
        indexed(old_bytes.size() % MIB);
    }

    const std::uint8_t* const o = old_bytes.data();
    const std::uint8_t* const n = new_bytes.data();
    std::size_t pending = 0;  // start of the new bytes not yet copied
    std::size_t since = 0;    // bytes hashed since the last copy
    hash = 0;
    for (std::size_t p = 0; p < new_bytes.size();) {
        hash = (hash << 1) + gear[n[p]];
        ++p;
        if (++since < WINDOW || (hash >> shift) != 0) {
            continue;
        }
        const std::uint64_t end = table.find(hash);
        if (end == AnchorTable::EMPTY ||
            std::memcmp(o + end - WINDOW, n + p - WINDOW, WINDOW) != 0) {
            continue;
        }
        std::size_t old_start = end - WINDOW;
        std::size_t new_start = p - WINDOW;
        while (old_start > 0 && new_start > pending && o[old_start - 1] == n[new_start - 1]) {
            --old_start;
            --new_start;
        }
        std::size_t old_end = end;
        std::size_t new_end = p;
        while (old_end < old_bytes.size() && new_end < new_bytes.size() &&
               o[old_end] == n[new_end]) {
            ++old_end;
            ++new_end;
        }
        if (new_end - new_start < min_copy) {
            continue;
        }
        copies.push_back({new_start, old_start, new_end - new_start});
        pending = new_end;
        p = new_end;
        since = 0;
        hash = 0;
    }
    return copies;
}

}  // namespace zel::delta_maker
