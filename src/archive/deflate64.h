// A streaming decoder for Deflate64 ("enhanced deflate", ZIP method 9), which
// no packaged library on our platforms decodes. It differs from deflate in a
// 64 KiB window, length code 285 meaning 3 + 16 extra bits, and distance codes
// 30 and 31 (14 extra bits each). The same decoder also reads plain deflate,
// which lets tests compare it byte for byte with zlib.
//
// Memory is fixed (window plus code tables, about 200 KiB) whatever the input;
// compressed bytes are pulled on demand and output is produced in the caller's
// buffer, so no stream is ever held whole. Not thread-safe; one per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

namespace zel::archive {

class Deflate64Decoder {
  public:
    enum class Variant { Deflate64, Deflate };

    // Yields the next chunk of compressed bytes, an empty span when there is
    // no more, or an error text that `read` passes on unchanged. The chunk
    // must stay valid until the next call.
    using Pull = std::function<Result<std::span<const std::uint8_t>>()>;

    explicit Deflate64Decoder(Pull pull, Variant variant = Variant::Deflate64);
    ~Deflate64Decoder();
    Deflate64Decoder(const Deflate64Decoder&) = delete;
    Deflate64Decoder& operator=(const Deflate64Decoder&) = delete;

    // Fills `out` with decoded bytes and yields how many; 0 only once the
    // final block has ended. Damaged data yields DATA_ERROR followed by a
    // detail, and the decoder must not be used again.
    [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

    // Once the final block has ended: the whole bytes of the last pulled
    // chunk that lie beyond it, read ahead into the bit buffer or not yet
    // looked at.
    std::size_t unconsumed() const;

    static constexpr std::string_view DATA_ERROR = "Invalid Deflate64 data: ";

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zel::archive
