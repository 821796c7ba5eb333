// How much one installation may write on its file system: what was free when
// it began, less the reserve every writer of the launcher leaves
// (free_space_reserve). Each entry is weighed as a file system stores it: its
// data rounded up to whole blocks, an allowance for the entry itself
// (directory entry, inode, metadata), and one inode where the file system
// counts them. A small archive may claim, or unpack to, gigabytes; a full disk
// hurts everything else the user runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace zel::confined {

class SpaceBudget {
  public:
    // What entries take on disk: bytes (data in whole blocks, plus the
    // allowance of each entry) and inodes. Sums saturate.
    struct Load {
        std::uint64_t bytes = 0;
        std::uint64_t inodes = 0;
        Load& operator+=(const Load& other);
    };

    // The figures of the file system that holds `dir_fd`; `destination` is
    // the installation named in a refusal. Without figures nothing is refused:
    // the writes themselves report a full disk.
    [[nodiscard]] static SpaceBudget of(int dir_fd, const std::filesystem::path& destination);

    Load file(std::uint64_t bytes) const;
    Load directory() const;
    Load symlink(std::uint64_t target_bytes) const;
    Load hard_link() const;

    // Whether `load` fits in what is left: success, or "Not enough disk space
    // to unpack into {}: {} needed, {} free", where free is what may still be
    // written, the reserve left out. Weighs a whole archive before it is written.
    [[nodiscard]] Status check(const Load& load) const;
    // The same, and takes `load` from the budget when it fits; a refusal
    // leaves the budget refused (see refused()).
    [[nodiscard]] Status take(const Load& load);

    // Whether a take was refused: the installation stops for lack of space.
    bool refused() const { return refused_; }

  private:
    std::string destination_;
    bool known_ = false;
    bool refused_ = false;
    std::uint64_t block_ = 1;
    std::uint64_t free_bytes_ = 0;
    std::uint64_t reserve_bytes_ = 0;
    bool counts_inodes_ = false;
    std::uint64_t free_inodes_ = 0;
    std::uint64_t reserve_inodes_ = 0;
    Load used_;
};

}  // namespace zel::confined
