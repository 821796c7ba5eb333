// Fuzzes the Deflate64 decoder on raw streams, in both variants, with the
// input fed in small pieces and the output read in odd-sized pieces.
#include <vector>

#include "archive/deflate64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (auto variant : {zel::archive::Deflate64Decoder::Variant::Deflate64,
                         zel::archive::Deflate64Decoder::Variant::Deflate}) {
        std::size_t pos = 0;
        zel::archive::Deflate64Decoder decoder(
            [&]() -> zel::Result<std::span<const std::uint8_t>> {
                const std::size_t n = std::min<std::size_t>(97, size - pos);
                std::span<const std::uint8_t> chunk(data + pos, n);
                pos += n;
                return chunk;
            },
            variant);
        std::vector<std::uint8_t> out(4093);
        std::size_t total = 0;
        for (;;) {
            auto n = decoder.read(out);
            // Output is cut at 4 MiB: a stream of long matches expands without
            // limit, and its decoding past that point is no different.
            if (!n || *n == 0 || (total += *n) > (std::size_t{4} << 20)) {
                break;
            }
        }
    }
    return 0;
}
