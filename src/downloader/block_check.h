// The check of a download block by block as its bytes arrive, against the
// SHA-256 of each fixed-size block that the release lists for the file, so
// that its checked front can be handed on before the whole file is there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/sha256.h"

namespace zel::downloader {

// The release's digests of one file: one per `size`-byte block, in order,
// the last block possibly shorter.
struct BlockDigests {
    std::uint64_t size = 0;
    std::vector<std::string> sha256;
};

class BlockChecker {
  public:
    // REQUIRES: blocks.size > 0; `blocks` outlives the checker.
    explicit BlockChecker(const BlockDigests& blocks) : blocks_(&blocks) {}

    // The next bytes of the file, in order. False at the first block whose
    // digest differs (see mismatch()); nothing is checked after that. Bytes
    // beyond the listed blocks are counted but never checked: the whole
    // file's digest decides about them.
    bool feed(std::span<const std::uint8_t> bytes);
    // The body has ended: checks the block begun last, the last block being
    // allowed to be shorter. False when it differs.
    bool finish();

    // The end of the front whose every block has matched.
    std::uint64_t checked() const { return checked_; }
    std::uint64_t fed() const { return fed_; }
    bool failed() const { return failed_; }

    struct Mismatch {
        std::uint64_t block = 0;  // its index
        std::string expected;
        std::string actual;
    };
    const Mismatch& mismatch() const { return mismatch_; }

  private:
    bool check_block();

    const BlockDigests* blocks_;
    Sha256 hash_;
    std::uint64_t in_block_ = 0;  // bytes of the current block fed so far
    std::uint64_t fed_ = 0;
    std::uint64_t checked_ = 0;
    bool failed_ = false;
    Mismatch mismatch_;
};

}  // namespace zel::downloader
