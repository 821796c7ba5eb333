/*
 * Decodes one ZIP entry's compressed bytes with the library for its method, behind the Decoder
 * interface. Each decoder owns its CompressedInput, pulls chunks from it with next() (the stored
 * one copies through read_into), feeds them to the library's stream state and returns what was
 * produced; 0 means the stream ended. The zlib, bzip2 and Zstandard states are created on the
 * first read, while LZMA and XZ streams are set up by their factories; each is released in the
 * destructor. After the end, unconsumed() counts the bytes of the last chunk that lie past the
 * stream, so a caller can find what follows an entry whose sizes come after its data.
 */
#include "archive/zip_decoders.h"

#include <unistd.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "archive/deflate64.h"
#include "common/file_io.h"
#include "platform/platform.h"

namespace zel::archive::zip {

namespace {

// Largest dictionary an LZMA or XZ entry may ask for; beyond it the entry is
// refused instead of letting the archive choose how much memory we take.
constexpr std::uint64_t MAX_DICTIONARY = std::uint64_t{256} << 20;
// Zstandard window limit (128 MiB), the library's own default made explicit.
constexpr int ZSTD_MAX_WINDOW_LOG = 27;

}  // namespace

// A short count from pread_full means the file ended before `n` bytes and becomes "Unexpected end
// of file"; an error from pread_full keeps its own text.
Status pread_exact(int fd, void* out, std::size_t n, std::uint64_t offset) {
    auto got = zel::pread_full(fd, out, n, offset);
    if (!got) {
        return fail(io_error(got.error()));
    }
    if (*got != n) {
        return fail(io_error("Unexpected end of file"));
    }
    return {};
}

namespace {

// The detail used when the input ran out before the compressed stream reached its end.
std::string truncated() {
    return invalid_archive("Unexpected end of compressed data");
}

using Input = std::unique_ptr<CompressedInput>;

// Copies the region's bytes straight into the caller's buffer, so it never holds a chunk and
// unconsumed() is always 0.
class StoredDecoder final : public Decoder {
  public:
    explicit StoredDecoder(Input region) : region_(std::move(region)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        return region_->read_into(out);
    }
    std::size_t unconsumed() const override { return 0; }

  private:
    Input region_;
};

class DeflateDecoder final : public Decoder {
  public:
    explicit DeflateDecoder(Input region) : region_(std::move(region)) {}
    ~DeflateDecoder() override {
        if (initialised_) {
            inflateEnd(&z_);
        }
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!initialised_) {
            // Negative window bits select raw deflate with the full 32 KiB window: no zlib header
            // and no adler32 check, as ZIP stores it.
            if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
                return fail(invalid_archive("Cannot start deflate decoder"));
            }
            initialised_ = true;
        }
        // A new chunk is pulled only once zlib has taken all of the previous one; an empty chunk
        // marks the end of input.
        while (!finished_) {
            if (z_.avail_in == 0 && !input_done_) {
                auto chunk = region_->next();
                if (!chunk) {
                    return fail(chunk.error());
                }
                input_done_ = chunk->empty();
                // zlib's next_in is not const; zlib only reads through it.
                z_.next_in = const_cast<Bytef*>(chunk->data());
                z_.avail_in = static_cast<uInt>(chunk->size());
            }
            z_.next_out = out.data();
            z_.avail_out = static_cast<uInt>(out.size());
            const uInt in_before = z_.avail_in;
            const int ret = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = out.size() - z_.avail_out;
            if (ret == Z_STREAM_END) {
                finished_ = true;
            } else if (ret == Z_BUF_ERROR ||
                       (ret == Z_OK && produced == 0 && in_before == z_.avail_in)) {
                // No progress while more input remains only means another chunk is needed, so the
                // loop goes on; with the input exhausted, the stream was cut before its end.
                if (input_done_) {
                    return fail(truncated());
                }
            } else if (ret != Z_OK) {
                return fail(invalid_archive(
                    fmt::format("Invalid deflate data: {}", z_.msg ? z_.msg : "corrupt stream")));
            }
            // Returns as soon as anything is produced, so a read may fill less than `out`; 0 comes
            // only after Z_STREAM_END, on the call that produces nothing more.
            if (produced > 0) {
                return produced;
            }
        }
        return std::size_t{0};
    }
    // After Z_STREAM_END these are the bytes of the last chunk that zlib never read.
    std::size_t unconsumed() const override { return z_.avail_in; }

  private:
    Input region_;
    z_stream z_{};
    bool initialised_ = false;
    bool input_done_ = false;
    bool finished_ = false;
};

class Deflate64EntryDecoder final : public Decoder {
  public:
    explicit Deflate64EntryDecoder(Input region)
        : region_(std::move(region)),
          decoder_([this]() -> Result<std::span<const std::uint8_t>> { return region_->next(); }) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = decoder_.read(out);
        // Only errors from the Deflate64 decoder's data checks become invalid-archive texts;
        // errors of the input pass through unchanged.
        if (!n && n.error().starts_with(Deflate64Decoder::DATA_ERROR)) {
            return fail(invalid_archive(n.error()));
        }
        return n;
    }
    std::size_t unconsumed() const override { return decoder_.unconsumed(); }

  private:
    Input region_;
    Deflate64Decoder decoder_;
};

class Bzip2Decoder final : public Decoder {
  public:
    explicit Bzip2Decoder(Input region) : region_(std::move(region)) {}
    ~Bzip2Decoder() override {
        if (initialised_) {
            BZ2_bzDecompressEnd(&bz_);
        }
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!initialised_) {
            // Verbosity 0 and small = 0 select the normal, faster bzip2 memory layout.
            if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) {
                return fail(invalid_archive("Cannot start bzip2 decoder"));
            }
            initialised_ = true;
        }
        while (!finished_) {
            if (bz_.avail_in == 0 && !input_done_) {
                auto chunk = region_->next();
                if (!chunk) {
                    return fail(chunk.error());
                }
                input_done_ = chunk->empty();
                bz_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(chunk->data()));
                bz_.avail_in = static_cast<unsigned>(chunk->size());
            }
            bz_.next_out = reinterpret_cast<char*>(out.data());
            bz_.avail_out = static_cast<unsigned>(out.size());
            const unsigned in_before = bz_.avail_in;
            const int ret = BZ2_bzDecompress(&bz_);
            const std::size_t produced = out.size() - bz_.avail_out;
            if (ret == BZ_STREAM_END) {
                finished_ = true;
            } else if (ret != BZ_OK) {
                return fail(invalid_archive(fmt::format("Invalid bzip2 data (error {})", ret)));
            } else if (produced == 0 && in_before == bz_.avail_in && input_done_) {
                return fail(truncated());
            }
            if (produced > 0) {
                return produced;
            }
        }
        return std::size_t{0};
    }
    std::size_t unconsumed() const override { return bz_.avail_in; }

  private:
    Input region_;
    bz_stream bz_{};
    bool initialised_ = false;
    bool input_done_ = false;
    bool finished_ = false;
};

// Shared driver of liblzma streams (raw LZMA1 and XZ).
class LzmaStreamDecoder final : public Decoder {
  public:
    // The already initialised lzma_stream is taken by value, and from then on this object ends it.
    LzmaStreamDecoder(Input region, lzma_stream stream, std::string_view kind)
        : region_(std::move(region)), stream_(stream), kind_(kind) {}
    ~LzmaStreamDecoder() override { lzma_end(&stream_); }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        while (!finished_) {
            if (stream_.avail_in == 0 && !input_done_) {
                auto chunk = region_->next();
                if (!chunk) {
                    return fail(chunk.error());
                }
                input_done_ = chunk->empty();
                stream_.next_in = chunk->data();
                stream_.avail_in = chunk->size();
            }
            stream_.next_out = out.data();
            stream_.avail_out = out.size();
            // LZMA_FINISH once the input has ended makes liblzma report a cut stream as
            // LZMA_BUF_ERROR instead of waiting for more.
            const lzma_ret ret = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
            const std::size_t produced = out.size() - stream_.avail_out;
            if (ret == LZMA_STREAM_END) {
                finished_ = true;
            } else if (ret == LZMA_BUF_ERROR) {
                return fail(truncated());
            } else if (ret == LZMA_MEMLIMIT_ERROR) {
                return fail(unsupported_archive(fmt::format("{} dictionary too large", kind_)));
            } else if (ret != LZMA_OK) {
                return fail(invalid_archive(
                    fmt::format("Invalid {} data (error {})", kind_, static_cast<int>(ret))));
            }
            if (produced > 0) {
                return produced;
            }
        }
        return std::size_t{0};
    }
    std::size_t unconsumed() const override { return stream_.avail_in; }

  private:
    Input region_;
    lzma_stream stream_;
    // Names the format, "LZMA" or "XZ", in error texts; the factories pass string literals.
    std::string_view kind_;
    bool input_done_ = false;
    bool finished_ = false;
};

class ZstdDecoder final : public Decoder {
  public:
    // With `one_frame`, the data ends with its first frame, whatever follows.
    ZstdDecoder(Input region, bool one_frame) : region_(std::move(region)), one_frame_(one_frame) {}
    // ZSTD_freeDStream accepts null, which covers a decoder that was never read.
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (stream_ == nullptr) {
            // Created on the first read; a window log above 27 (128 MiB) makes decoding fail.
            stream_ = ZSTD_createDStream();
            if (stream_ == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(
                                          stream_, ZSTD_d_windowLogMax, ZSTD_MAX_WINDOW_LOG))) {
                return fail(invalid_archive("Cannot start Zstandard decoder"));
            }
        }
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        // ZSTD_decompressStream may consume input without producing output, so the loop runs until
        // at least one byte is out.
        while (output.pos == 0) {
            // In one-frame mode, decoding stops after the first finished frame and leaves the rest
            // of the chunk in input_ for unconsumed(); started_ is needed because frame_complete_
            // starts out true.
            if (one_frame_ && frame_complete_ && started_) {
                return std::size_t{0};
            }
            if (input_.pos == input_.size) {
                auto chunk = region_->next();
                if (!chunk) {
                    return fail(chunk.error());
                }
                if (chunk->empty()) {
                    // Every frame must be complete; a frame still open here
                    // was cut short (the decoder has flushed all it holds).
                    if (!frame_complete_) {
                        return fail(truncated());
                    }
                    return std::size_t{0};
                }
                input_ = {chunk->data(), chunk->size(), 0};
            }
            const std::size_t ret = ZSTD_decompressStream(stream_, &output, &input_);
            if (ZSTD_isError(ret)) {
                return fail(invalid_archive(
                    fmt::format("Invalid Zstandard data: {}", ZSTD_getErrorName(ret))));
            }
            // A return of 0 means the current frame is fully decoded and flushed.
            frame_complete_ = ret == 0;
            started_ = true;
        }
        return output.pos;
    }
    std::size_t unconsumed() const override { return input_.size - input_.pos; }

  private:
    Input region_;
    bool one_frame_;
    bool started_ = false;
    ZSTD_DStream* stream_ = nullptr;
    ZSTD_inBuffer input_{nullptr, 0, 0};
    // Starts true, so an input that is empty from the outset ends with 0 instead of a truncation
    // error.
    bool frame_complete_ = true;
};

// Reads exactly out.size() bytes from `input`; false when it ends first.
Result<bool> read_exact(CompressedInput& input, std::span<std::uint8_t> out) {
    for (std::size_t got = 0; got < out.size();) {
        auto n = input.read_into(out.subspan(got));
        if (!n) {
            return fail(n.error());
        }
        // A read of 0 means the input ended before `out` was full.
        if (*n == 0) {
            return false;
        }
        got += *n;
    }
    return true;
}

// The ZIP LZMA header (version, properties size, 5 property bytes) followed
// by a raw LZMA1 stream. The stream may or may not end with an end marker
// (general-purpose flag bit 1); with the entry's size known liblzma accepts
// both, and stops at that size either way.
Result<std::unique_ptr<Decoder>> make_lzma_decoder(Input input, const Entry& entry) {
    // Two bytes of version, two of property size (which must be 5), then the properties byte and a
    // 4-byte little-endian dictionary size.
    std::uint8_t header[9];
    auto read = read_exact(*input, header);
    if (!read) {
        return fail(read.error());
    }
    if (!*read || le16(header + 2) != 5) {
        return fail(invalid_archive("Invalid LZMA header"));
    }
    // The byte packs (pb * 5 + lp) * 9 + lc, so it stays below 225; for example, 93 gives lc = 3,
    // then 10 gives lp = 0 and pb = 2.
    unsigned props = header[4];
    if (props >= 9 * 5 * 5) {
        return fail(invalid_archive("Invalid LZMA properties"));
    }
    lzma_options_lzma options{};
    options.lc = props % 9;
    props /= 9;
    options.lp = props % 5;
    options.pb = props / 5;
    // A dictionary larger than the whole entry is never used; shrinking it
    // keeps small entries cheap whatever the archive claims.
    std::uint64_t dictionary = le32(header + 5);
    // For example, a 10,000-byte entry that claims a 64 MiB dictionary gets 10,000 bytes, raised
    // to liblzma's minimum if smaller; a 1 GiB entry that claims 300 MiB is refused because 300
    // MiB exceeds MAX_DICTIONARY.
    dictionary = std::min(dictionary, entry.uncompressed_size);
    dictionary = std::max<std::uint64_t>(dictionary, LZMA_DICT_SIZE_MIN);
    if (dictionary > MAX_DICTIONARY) {
        return fail(unsupported_archive("LZMA dictionary too large"));
    }
    options.dict_size = static_cast<std::uint32_t>(dictionary);
    // End markers are accepted, and the 64-bit uncompressed size is split into two halves so that
    // liblzma stops at that size.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(entry.uncompressed_size);
    options.ext_size_high = static_cast<std::uint32_t>(entry.uncompressed_size >> 32);
    // An all-ones size would tell liblzma that the size is unknown, so an entry with it is
    // refused.
    if (entry.uncompressed_size == UINT64_MAX) {
        return fail(invalid_archive("Invalid LZMA entry size"));
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_raw_decoder(&stream, filters);
    if (ret != LZMA_OK) {
        // lzma_end runs on failure too, freeing anything the failed setup allocated.
        lzma_end(&stream);
        return fail(invalid_archive(
            fmt::format("Invalid LZMA properties (error {})", static_cast<int>(ret))));
    }
    return std::make_unique<LzmaStreamDecoder>(std::move(input), stream, "LZMA");
}

Result<std::unique_ptr<Decoder>> make_xz_decoder(Input region) {
    lzma_stream stream = LZMA_STREAM_INIT;
    // The memory limit is MAX_DICTIONARY plus 16 MiB for the decoder's other state; a stream
    // needing more fails with LZMA_MEMLIMIT_ERROR, reported as a dictionary that is too large.
    if (lzma_stream_decoder(&stream, MAX_DICTIONARY + (std::uint64_t{16} << 20), 0) != LZMA_OK) {
        lzma_end(&stream);
        return fail(invalid_archive("Cannot start XZ decoder"));
    }
    return std::make_unique<LzmaStreamDecoder>(std::move(region), stream, "XZ");
}

}  // namespace

Result<std::unique_ptr<Decoder>> open_decoder(const Entry& entry, int fd,
                                              std::uint64_t data_offset) {
    // The region covers compressed_size bytes from data_offset, so the size is always known here.
    return open_decoder(entry,
                        std::make_unique<DataRegion>(fd, data_offset, entry.compressed_size));
}

Result<std::unique_ptr<Decoder>> open_decoder(const Entry& entry, Input input, bool size_known) {
    switch (entry.method) {
        case METHOD_STORED:
            return std::make_unique<StoredDecoder>(std::move(input));
        case METHOD_DEFLATE:
            return std::make_unique<DeflateDecoder>(std::move(input));
        case METHOD_DEFLATE64:
            return std::make_unique<Deflate64EntryDecoder>(std::move(input));
        case METHOD_BZIP2:
            return std::make_unique<Bzip2Decoder>(std::move(input));
        case METHOD_LZMA:
            return make_lzma_decoder(std::move(input), entry);
        case METHOD_XZ:
            return make_xz_decoder(std::move(input));
        // Zstandard is the only method left once the others have been matched, which is why the
        // header requires one of the listed methods.
        default:  // both Zstandard method numbers
            // Without a known size, Zstandard stops after its first frame, leaving what follows
            // (the sizes after the data) to unconsumed().
            return std::make_unique<ZstdDecoder>(std::move(input), !size_known);
    }
}

}  // namespace zel::archive::zip
