// The decoders of the ZIP compression methods (stored, Deflate, Deflate64,
// bzip2, LZMA, Zstandard, XZ) behind one interface, apart from the reading of
// the container (zip_reader.cpp). Private to the archive module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "archive/zip_entry.h"
#include "common/result.h"

namespace zel::archive::zip {

inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;
inline constexpr std::uint16_t METHOD_DEFLATE64 = 9;
inline constexpr std::uint16_t METHOD_BZIP2 = 12;
inline constexpr std::uint16_t METHOD_LZMA = 14;
inline constexpr std::uint16_t METHOD_ZSTD_OLD = 20;
inline constexpr std::uint16_t METHOD_ZSTD = 93;
inline constexpr std::uint16_t METHOD_XZ = 95;

inline constexpr std::size_t READ_CHUNK = 256 * 1024;

// How many bytes the next chunk of a region with `left` bytes to go holds:
// READ_CHUNK, but never leaving the last chunk fewer than MIN_LAST_CHUNK.
// liblzma, told the size, refuses a valid stream whose end marker is split
// by the end of a chunk; a last chunk that holds the whole marker is read.
inline constexpr std::size_t MIN_LAST_CHUNK = 64;
inline std::size_t next_chunk(std::uint64_t left) {
    if (left <= READ_CHUNK) {
        return static_cast<std::size_t>(left);
    }
    return left - READ_CHUNK < MIN_LAST_CHUNK ? READ_CHUNK - MIN_LAST_CHUNK : READ_CHUNK;
}

inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Reads exactly `n` bytes at `offset`; running into the end of the file is an
// invalid archive.
[[nodiscard]] Status pread_exact(int fd, void* out, std::size_t n, std::uint64_t offset);

// Where a decoder pulls an entry's compressed bytes from: the archive file
// through pread, or the front of an archive while it arrives.
class CompressedInput {
  public:
    virtual ~CompressedInput() = default;
    // The next bytes, valid until the next call; empty at the end.
    [[nodiscard]] virtual Result<std::span<const std::uint8_t>> next() = 0;
    // The next bytes copied into `out`; 0 at the end.
    [[nodiscard]] virtual Result<std::size_t> read_into(std::span<std::uint8_t> out) = 0;
};

// The compressed bytes of one entry, read in fixed-size chunks.
class DataRegion final : public CompressedInput {
  public:
    DataRegion(int fd, std::uint64_t offset, std::uint64_t size)
        : fd_(fd), pos_(offset), end_(offset + size) {}

    // Reads the next bytes straight into `out`; 0 at the end of the region.
    [[nodiscard]] Result<std::size_t> read_into(std::span<std::uint8_t> out) override {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - pos_));
        if (n == 0) {
            return std::size_t{0};
        }
        if (auto st = pread_exact(fd_, out.data(), n, pos_); !st) {
            return fail(st.error());
        }
        pos_ += n;
        return n;
    }

    // The next chunk in the region's own buffer; empty at the end.
    [[nodiscard]] Result<std::span<const std::uint8_t>> next() override {
        if (!buffer_) {
            buffer_.reset(new std::uint8_t[READ_CHUNK]);
        }
        auto n = read_into({buffer_.get(), next_chunk(end_ - pos_)});
        if (!n) {
            return fail(n.error());
        }
        return std::span<const std::uint8_t>(buffer_.get(), *n);
    }

  private:
    int fd_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

// A decoder turns the region's bytes into entry data; 0 means its stream ended.
class Decoder {
  public:
    virtual ~Decoder() = default;
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    // Once the stream has ended: how many bytes at the end of the last chunk
    // pulled from the input lie beyond it. An entry whose sizes follow its
    // data ends where its stream does, and these bytes are what follows.
    virtual std::size_t unconsumed() const = 0;
};

// The decoder of `entry`'s method over its compressed bytes at `data_offset`.
// REQUIRES: the method is one of the METHOD_ constants above.
[[nodiscard]] Result<std::unique_ptr<Decoder>> open_decoder(const Entry& entry, int fd,
                                                            std::uint64_t data_offset);

// The same over any input. Without `size_known` (an entry whose sizes follow
// its data) the decoder must find its own end, so Zstandard stops after its
// first frame. REQUIRES: as above, and LZMA only with `size_known`.
[[nodiscard]] Result<std::unique_ptr<Decoder>> open_decoder(const Entry& entry,
                                                            std::unique_ptr<CompressedInput> input,
                                                            bool size_known = true);

}  // namespace zel::archive::zip
