// An in-memory byte stream that hands its bytes out in the piece sizes a
// test chooses, as a network does, and can fail after a given number of
// bytes, as a broken download does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_source.h"

namespace zel::testing {

class ChunkedSource final : public ByteSource {
  public:
    // Pieces of `chunks` bytes in turn, over and over; each read hands out
    // at most one piece.
    explicit ChunkedSource(std::string data, std::vector<std::size_t> chunks = {4096});

    // Once this many bytes have been handed out, the next read fails with
    // `error` instead of going on.
    std::optional<std::size_t> fail_after;
    std::string error = "connection reset by the test";

    Result<std::size_t> read(std::span<std::uint8_t> out) override;

    std::size_t delivered() const { return at_; }

  private:
    std::string data_;
    std::vector<std::size_t> chunks_;
    std::size_t next_chunk_ = 0;
    std::size_t at_ = 0;
};

}  // namespace zel::testing
