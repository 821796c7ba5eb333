/*
 * Checks a download's bytes against per-block SHA-256 digests as they arrive: feed() hashes each
 * block and, at the block's last byte, check_block() compares it and advances checked(); finish()
 * checks a shorter final block.
 */
#include "downloader/block_check.h"

#include <algorithm>
#include <utility>

namespace zel::downloader {

bool BlockChecker::feed(std::span<const std::uint8_t> bytes) {
    if (failed_)
        return false;
    while (!bytes.empty()) {
        const std::uint64_t index = fed_ / blocks_->size;
        if (index >= blocks_->sha256.size()) {
            fed_ += bytes.size();  // unlisted: left to the whole digest
            return true;
        }
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), blocks_->size - in_block_));
        hash_.update(bytes.data(), take);
        in_block_ += take;
        fed_ += take;
        bytes = bytes.subspan(take);
        if (in_block_ == blocks_->size && !check_block())
            return false;
    }
    return true;
}

bool BlockChecker::finish() {
    if (failed_)
        return false;
    if (in_block_ == 0)
        return true;
    return check_block();
}

bool BlockChecker::check_block() {
    // Uses fed_ - 1 because fed_ already counts the block's last byte: with size 4 and 8 bytes
    // fed, the index is 7 / 4 = 1, the second block.
    const std::uint64_t index = (fed_ - 1) / blocks_->size;
    // std::exchange leaves a fresh hash for the next block while the finished one is digested.
    std::string actual = std::exchange(hash_, Sha256()).hex_digest();
    const std::uint64_t length = in_block_;
    in_block_ = 0;
    if (actual != blocks_->sha256[index]) {
        failed_ = true;
        mismatch_ = Mismatch{index, blocks_->sha256[index], std::move(actual)};
        return false;
    }
    checked_ += length;
    return true;
}

}  // namespace zel::downloader
