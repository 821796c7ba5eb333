// The free-space budget of one installation (see space_budget.h).
#include "confined/space_budget.h"

#include <sys/statvfs.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/free_space.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace zel::confined {

namespace {

// What an entry takes beyond its data blocks: its name in a directory, its
// inode, and on file systems that keep these in a tree (APFS, btrfs) the
// records there.
constexpr std::uint64_t ENTRY_ALLOWANCE = 512;
// The share of a file system's inodes left free, as for its bytes.
constexpr std::uint64_t INODE_RESERVE_PERCENT = 5;

std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturated_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t KIB = 1024;
    if (bytes < KIB) {
        return fmt::format("{} bytes", bytes);
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / KIB;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace

SpaceBudget SpaceBudget::of(int dir_fd, const std::filesystem::path& destination) {
    SpaceBudget budget;
    budget.destination_ = display_path(destination);
    struct statvfs fs {};
    if (::fstatvfs(dir_fd, &fs) != 0) {
        return budget;
    }
    const std::uint64_t block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    if (block == 0) {
        return budget;
    }
    budget.known_ = true;
    budget.block_ = block;
    budget.free_bytes_ = saturated_mul(static_cast<std::uint64_t>(fs.f_bavail), block);
    budget.reserve_bytes_ =
        free_space_reserve(saturated_mul(static_cast<std::uint64_t>(fs.f_blocks), block));
    // A file system without a fixed number of inodes reports none at all.
    if (fs.f_files != 0) {
        budget.counts_inodes_ = true;
        budget.free_inodes_ = static_cast<std::uint64_t>(fs.f_favail);
        budget.reserve_inodes_ =
            static_cast<std::uint64_t>(fs.f_files) / 100 * INODE_RESERVE_PERCENT;
    }
    return budget;
}

SpaceBudget::Load& SpaceBudget::Load::operator+=(const Load& other) {
    bytes = saturated_add(bytes, other.bytes);
    inodes = saturated_add(inodes, other.inodes);
    return *this;
}

SpaceBudget::Load SpaceBudget::file(std::uint64_t bytes) const {
    const std::uint64_t blocks = bytes / block_ + (bytes % block_ != 0 ? 1 : 0);
    return {saturated_add(saturated_mul(blocks, block_), ENTRY_ALLOWANCE), 1};
}

// A directory takes a block of its own on most file systems.
SpaceBudget::Load SpaceBudget::directory() const {
    return file(block_);
}

SpaceBudget::Load SpaceBudget::symlink(std::uint64_t target_bytes) const {
    return file(target_bytes);
}

// A name for an inode that exists already.
SpaceBudget::Load SpaceBudget::hard_link() const {
    return {ENTRY_ALLOWANCE, 0};
}

Status SpaceBudget::check(const Load& load) const {
    if (!known_) {
        return {};
    }
    Load total = used_;
    total += load;
    // What may be written: the free space less the reserve.
    const std::uint64_t usable = free_bytes_ > reserve_bytes_ ? free_bytes_ - reserve_bytes_ : 0;
    if (total.bytes > usable) {
        return fail(fmt::format("Not enough disk space to unpack into {}: {} needed, {} free",
                                destination_, size_text(total.bytes), size_text(usable)));
    }
    const std::uint64_t files = free_inodes_ > reserve_inodes_ ? free_inodes_ - reserve_inodes_ : 0;
    if (counts_inodes_ && total.inodes > files) {
        return fail(fmt::format(
            "Not enough disk space to unpack into {}: room for {} files needed, for {} free",
            destination_, total.inodes, files));
    }
    return {};
}

Status SpaceBudget::take(const Load& load) {
    if (auto fits = check(load); !fits) {
        refused_ = true;
        return fits;
    }
    used_ += load;
    return {};
}

}  // namespace zel::confined
