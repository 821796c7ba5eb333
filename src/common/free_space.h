// What every writer of the launcher leaves free on a file system, so that
// whatever a server sends, the machine and the installation keep room to work.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zel {

// 256 MiB, or 5 % of a file system of `file_system_bytes` when that is less.
constexpr std::uint64_t free_space_reserve(std::uint64_t file_system_bytes) {
    constexpr std::uint64_t MOST = 256ull << 20;
    constexpr std::uint64_t PERCENT = 5;
    return std::min(MOST, file_system_bytes / 100 * PERCENT);
}

}  // namespace zel
