// A forward-only stream of bytes that an unpacker pulls from: a file being
// downloaded, handed on only as far as it has been checked, or anything a
// test or a fuzzer feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace zel {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to out.size() bytes, blocking until at least one is there; 0 only
    // at the end of the stream. An error ends the stream: the reader stops.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

}  // namespace zel
