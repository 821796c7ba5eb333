// ZIP archive structure and entry decoding. Every offset, size and count
// read from the archive is checked against the file's size and against the
// enclosing structure before it is used; the arithmetic never overflows.
// Decoders pull compressed bytes from a fixed buffer over the entry's data
// region and can never read past it.
#include "installer/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/file_io.h"
#include "installer/deflate64.h"
#include "platform/platform.h"

namespace zel::installer::zip {

// Formats every I/O failure of the reader with one common prefix, so a message can tell a failing
// disk from a bad archive; invalid_archive and unsupported_archive below do the same for damaged
// archives and for valid ones this reader cannot handle.
std::string io_error(std::string_view detail) {
    return fmt::format("i/o error: {}", detail);
}
std::string invalid_archive(std::string_view detail) {
    return fmt::format("invalid Zip archive: {}", detail);
}
std::string unsupported_archive(std::string_view detail) {
    return fmt::format("unsupported Zip archive: {}", detail);
}

namespace {

// Record signatures, read little-endian with le32 and compared before any other field of a record
// is trusted.
constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
// Fixed lengths of each record before its variable-length name, extra and comment fields; the end
// record's comment of at most MAX_COMMENT bytes bounds how far from the end of the file open()
// searches.
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_EOCD_SIZE = 56;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t MAX_COMMENT = 0xFFFF;

// Chunk size of both a DataRegion's buffer and a Cursor's buffer, so every live cursor or open
// entry holds one such buffer.
constexpr std::size_t READ_CHUNK = 256 * 1024;
// Largest dictionary an LZMA or XZ entry may ask for; beyond it the entry is
// refused instead of letting the archive choose how much memory we take.
constexpr std::uint64_t MAX_DICTIONARY = std::uint64_t{256} << 20;
// Zstandard window limit (128 MiB), the library's own default made explicit.
constexpr int ZSTD_MAX_WINDOW_LOG = 27;

// Compression method numbers accepted by open_entry; any other is refused as unsupported. Both
// Zstandard numbers lead to the same decoder.
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t METHOD_DEFLATE64 = 9;
constexpr std::uint16_t METHOD_BZIP2 = 12;
constexpr std::uint16_t METHOD_LZMA = 14;
constexpr std::uint16_t METHOD_ZSTD_OLD = 20;
constexpr std::uint16_t METHOD_ZSTD = 93;
constexpr std::uint16_t METHOD_XZ = 95;

// Little-endian readers with no bounds check of their own: the caller must make sure 2, 4 or 8
// bytes are readable at p.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Reads exactly n bytes at offset without moving the file position, so several readers can share
// one descriptor; a short count is reported as an end of file, never as a partial success.
Status pread_exact(int fd, void* out, std::size_t n, std::uint64_t offset) {
    auto got = pread_full(fd, out, n, offset);
    if (!got) {
        return fail(io_error(got.error()));
    }
    if (*got != n) {
        return fail(io_error("Unexpected end of file"));
    }
    return {};
}

// True when [offset, offset + size) lies within [0, limit).
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Written as a subtraction so that offset + size is never computed and cannot wrap. Example:
    // offset 10, size 5, limit 12 passes 10 <= 12 but fails 5 <= 2; offset 13 fails the first test
    // before limit - offset could wrap.
    return offset <= limit && size <= limit - offset;
}

// The compressed bytes of one entry, read in fixed-size chunks.
class DataRegion {
  public:
    // The caller must already have checked the region with fits() against the file size; offset +
    // size is computed unchecked here.
    DataRegion(int fd, std::uint64_t offset, std::uint64_t size)
        : fd_(fd), pos_(offset), end_(offset + size) {}

    bool exhausted() const { return pos_ == end_; }

    // Reads the next bytes straight into `out`; 0 at the end of the region.
    Result<std::size_t> read_into(std::span<std::uint8_t> out) {
        // Takes at most what is left of the region, so asking for more than remains gives a short
        // count and never bytes beyond the entry.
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
    Result<std::span<const std::uint8_t>> next() {
        // Allocated on first use, so StoredDecoder, which only calls read_into, never pays for
        // this buffer.
        if (!buffer_) {
            buffer_.reset(new std::uint8_t[READ_CHUNK]);
        }
        // The returned span points into buffer_ and stays valid only until the next call to
        // next().
        auto n = read_into({buffer_.get(), READ_CHUNK});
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
    // read() may return fewer bytes than out holds: each decoder returns as soon as one step has
    // produced output.
    virtual ~Decoder() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Reported whenever the compressed data ends before the decoder's stream does.
std::string truncated() {
    return invalid_archive("Unexpected end of compressed data");
}

class StoredDecoder final : public Decoder {
  public:
    explicit StoredDecoder(DataRegion region) : region_(std::move(region)) {}
    // Stored entries are copied as they are; CheckedReader then compares their length with the
    // recorded uncompressed size.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        return region_.read_into(out);
    }

  private:
    DataRegion region_;
};

class DeflateDecoder final : public Decoder {
  public:
    explicit DeflateDecoder(DataRegion region) : region_(std::move(region)) {}
    ~DeflateDecoder() override {
        if (initialised_) {
            inflateEnd(&z_);
        }
    }

    // The decoder is started on the first read, not in the constructor, so a failure to start is
    // returned as an error. Negative window bits select raw deflate with no zlib header or
    // trailer, as ZIP entries store it.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!initialised_) {
            if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
                return fail(invalid_archive("Cannot start deflate decoder"));
            }
            initialised_ = true;
        }
        while (!finished_) {
            // Refills only once zlib has consumed all input; an empty chunk marks the end of the
            // region and stays an empty input from then on.
            if (z_.avail_in == 0 && !input_done_) {
                auto chunk = region_.next();
                if (!chunk) {
                    return fail(chunk.error());
                }
                input_done_ = chunk->empty();
                z_.next_in = const_cast<Bytef*>(chunk->data());
                z_.avail_in = static_cast<uInt>(chunk->size());
            }
            z_.next_out = out.data();
            z_.avail_out = static_cast<uInt>(out.size());
            // Kept to tell a call that made no progress at all, which zlib may report as Z_OK as
            // well as Z_BUF_ERROR.
            const uInt in_before = z_.avail_in;
            const int ret = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = out.size() - z_.avail_out;
            if (ret == Z_STREAM_END) {
                finished_ = true;
            } else if (ret == Z_BUF_ERROR ||
                       (ret == Z_OK && produced == 0 && in_before == z_.avail_in)) {
                // Without progress and with more input to come, the loop fetches the next chunk;
                // once the region is exhausted, no progress means the stream was cut short.
                if (input_done_) {
                    return fail(truncated());
                }
            } else if (ret != Z_OK) {
                return fail(invalid_archive(
                    fmt::format("Invalid deflate data: {}", z_.msg ? z_.msg : "corrupt stream")));
            }
            // Returns as soon as anything was produced; with no output yet and the stream not
            // ended, the loop goes on for more input.
            if (produced > 0) {
                return produced;
            }
        }
        // Reached only after Z_STREAM_END, on this call or an earlier one; every later call keeps
        // returning 0.
        return std::size_t{0};
    }

  private:
    DataRegion region_;
    z_stream z_{};
    bool initialised_ = false;
    bool input_done_ = false;
    bool finished_ = false;
};

class Deflate64EntryDecoder final : public Decoder {
  public:
    // region_ is declared before decoder_, so it is built first, and the callback reaches it
    // through this; the object must therefore stay where it was constructed, as it does inside the
    // unique_ptr open_entry makes.
    explicit Deflate64EntryDecoder(DataRegion region)
        : region_(std::move(region)),
          decoder_([this]() -> Result<std::span<const std::uint8_t>> { return region_.next(); }) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = decoder_.read(out);
        // Only errors that carry the Deflate64 decoder's data-error prefix become invalid-archive
        // errors; I/O errors from region_.next() pass through unchanged.
        if (!n && n.error().starts_with(Deflate64Decoder::DATA_ERROR)) {
            return fail(invalid_archive(n.error()));
        }
        return n;
    }

  private:
    DataRegion region_;
    Deflate64Decoder decoder_;
};

class Bzip2Decoder final : public Decoder {
  public:
    explicit Bzip2Decoder(DataRegion region) : region_(std::move(region)) {}
    ~Bzip2Decoder() override {
        if (initialised_) {
            BZ2_bzDecompressEnd(&bz_);
        }
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!initialised_) {
            // Zero verbosity and a zero small-memory flag, so bzip2's normal, faster decoding is
            // used rather than its reduced-memory mode.
            if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) {
                return fail(invalid_archive("Cannot start bzip2 decoder"));
            }
            initialised_ = true;
        }
        while (!finished_) {
            if (bz_.avail_in == 0 && !input_done_) {
                auto chunk = region_.next();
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

  private:
    DataRegion region_;
    bz_stream bz_{};
    bool initialised_ = false;
    bool input_done_ = false;
    bool finished_ = false;
};

// Shared driver of liblzma streams (raw LZMA1 and XZ).
class LzmaStreamDecoder final : public Decoder {
  public:
    LzmaStreamDecoder(DataRegion region, lzma_stream stream, std::string_view kind)
        : region_(std::move(region)), stream_(stream), kind_(kind) {}
    // Only streams that started reach this object: make_lzma_decoder and make_xz_decoder end a
    // stream themselves and return an error when setup fails.
    ~LzmaStreamDecoder() override { lzma_end(&stream_); }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        while (!finished_) {
            if (stream_.avail_in == 0 && !input_done_) {
                auto chunk = region_.next();
                if (!chunk) {
                    return fail(chunk.error());
                }
                input_done_ = chunk->empty();
                stream_.next_in = chunk->data();
                stream_.avail_in = chunk->size();
            }
            stream_.next_out = out.data();
            stream_.avail_out = out.size();
            // LZMA_FINISH is passed only once the region is exhausted, telling liblzma that no
            // more input is coming.
            const lzma_ret ret = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
            const std::size_t produced = out.size() - stream_.avail_out;
            if (ret == LZMA_STREAM_END) {
                finished_ = true;
            } else if (ret == LZMA_BUF_ERROR) {
                return fail(truncated());
            } else if (ret == LZMA_MEMLIMIT_ERROR) {
                // Raised when a stream needs more memory than the limit set in make_xz_decoder;
                // reported as unsupported rather than invalid.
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

  private:
    DataRegion region_;
    lzma_stream stream_;
    std::string_view kind_;
    bool input_done_ = false;
    bool finished_ = false;
};

class ZstdDecoder final : public Decoder {
  public:
    explicit ZstdDecoder(DataRegion region) : region_(std::move(region)) {}
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

    // Created on the first read; ZSTD_d_windowLogMax makes a frame that asks for a larger window
    // fail with an error instead of being allocated.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (stream_ == nullptr) {
            stream_ = ZSTD_createDStream();
            if (stream_ == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(
                                          stream_, ZSTD_d_windowLogMax, ZSTD_MAX_WINDOW_LOG))) {
                return fail(invalid_archive("Cannot start Zstandard decoder"));
            }
        }
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        // CheckedReader never passes an empty span, so output.pos staying at 0 means only that
        // more input is needed; the loop returns once anything was written.
        while (output.pos == 0) {
            if (input_.pos == input_.size) {
                auto chunk = region_.next();
                if (!chunk) {
                    return fail(chunk.error());
                }
                // frame_complete_ starts true, so an empty region decodes to no data. Example: an
                // entry with zero compressed bytes returns 0 at once, and CheckedReader then
                // checks that its recorded size is 0.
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
            // ZSTD_decompressStream returns 0 only once a frame is fully decoded and flushed; any
            // other value leaves a frame open. Several frames may follow one another in one entry.
            frame_complete_ = ret == 0;
        }
        return output.pos;
    }

  private:
    DataRegion region_;
    ZSTD_DStream* stream_ = nullptr;
    ZSTD_inBuffer input_{nullptr, 0, 0};
    bool frame_complete_ = true;
};

// Wraps a decoder with the entry's size and CRC-32 checks. Decoded data
// beyond the recorded size is refused before it reaches the caller, so an
// entry can never write more than its central-directory record announced.
class CheckedReader final : public EntryReader {
  public:
    CheckedReader(std::unique_ptr<Decoder> decoder, std::uint64_t size, std::uint32_t crc)
        : decoder_(std::move(decoder)), expected_size_(size), expected_crc_(crc) {}

    // Once the end has been checked, every later call returns 0 without touching the decoder.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) {
            return std::size_t{0};
        }
        auto n = decoder_->read(out);
        if (!n) {
            return fail(n.error());
        }
        // The end of the decoded stream is where both checks happen: the count must equal the
        // recorded size exactly, and only then is the running CRC-32 compared.
        if (*n == 0) {
            if (produced_ != expected_size_) {
                return fail(invalid_archive("Entry data is shorter than its recorded size"));
            }
            if (crc_ != expected_crc_) {
                return fail(std::string(INVALID_CHECKSUM));
            }
            done_ = true;
            return std::size_t{0};
        }
        // produced_ never exceeds expected_size_, so the subtraction cannot wrap. Example:
        // recorded 100, 90 so far, a step that decodes 20 bytes is refused before they are counted
        // or returned.
        if (*n > expected_size_ - produced_) {
            return fail(invalid_archive("Entry data is longer than its recorded size"));
        }
        produced_ += *n;
        // crc32_z continues from the previous value, starting at 0, so the checksum is built chunk
        // by chunk over exactly the bytes handed to the caller.
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out.data(), *n));
        return *n;
    }

  private:
    std::unique_ptr<Decoder> decoder_;
    std::uint64_t expected_size_;
    std::uint32_t expected_crc_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
};

// The ZIP LZMA header (version, properties size, 5 property bytes) followed
// by a raw LZMA1 stream. The stream may or may not end with an end marker
// (general-purpose flag bit 1); with the entry's size known liblzma accepts
// both, and stops at that size either way.
Result<std::unique_ptr<Decoder>> make_lzma_decoder(int fd, std::uint64_t offset, std::uint64_t size,
                                                   const Entry& entry) {
    // Nine header bytes: 2 of version, 2 giving the properties size, which must be 5, then the
    // properties byte and a 4-byte little-endian dictionary size.
    std::uint8_t header[9];
    if (size < sizeof header) {
        return fail(invalid_archive("Invalid LZMA header"));
    }
    if (auto st = pread_exact(fd, header, sizeof header, offset); !st) {
        return fail(st.error());
    }
    if (le16(header + 2) != 5) {
        return fail(invalid_archive("Invalid LZMA header"));
    }
    // The properties byte packs lc, lp and pb as (pb * 5 + lp) * 9 + lc, so it must be below 225.
    // Example: 93 gives lc = 93 % 9 = 3, then 93 / 9 = 10 gives lp = 10 % 5 = 0 and pb = 10 / 5 =
    // 2.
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
    dictionary = std::min(dictionary, entry.uncompressed_size);
    // Raised to liblzma's minimum so tiny or empty entries still get a valid size. Example: a 64
    // MiB claim on a 10 KiB entry becomes 10 KiB and passes the limit below; a 1 GiB claim on a 1
    // GiB entry is refused.
    dictionary = std::max<std::uint64_t>(dictionary, LZMA_DICT_SIZE_MIN);
    if (dictionary > MAX_DICTIONARY) {
        return fail(unsupported_archive("LZMA dictionary too large"));
    }
    options.dict_size = static_cast<std::uint32_t>(dictionary);
    // The extended LZMA1 filter takes the uncompressed size in two 32-bit halves and, with
    // ALLOW_EOPM, accepts an end marker as well as stopping at that size.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(entry.uncompressed_size);
    options.ext_size_high = static_cast<std::uint32_t>(entry.uncompressed_size >> 32);
    // An all-ones size would tell liblzma the size is unknown, so it is refused: the stream must
    // end at the recorded size.
    if (entry.uncompressed_size == UINT64_MAX) {
        return fail(invalid_archive("Invalid LZMA entry size"));
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_raw_decoder(&stream, filters);
    if (ret != LZMA_OK) {
        lzma_end(&stream);
        return fail(invalid_archive(
            fmt::format("Invalid LZMA properties (error {})", static_cast<int>(ret))));
    }
    // The data region starts after the nine header bytes; the size check at the top keeps size - 9
    // from wrapping.
    return std::make_unique<LzmaStreamDecoder>(DataRegion(fd, offset + 9, size - 9), stream,
                                               "LZMA");
}

Result<std::unique_ptr<Decoder>> make_xz_decoder(DataRegion region) {
    lzma_stream stream = LZMA_STREAM_INIT;
    // The memory limit covers the whole decoder, so 16 MiB are allowed over the largest accepted
    // dictionary for its other state.
    if (lzma_stream_decoder(&stream, MAX_DICTIONARY + (std::uint64_t{16} << 20), 0) != LZMA_OK) {
        lzma_end(&stream);
        return fail(invalid_archive("Cannot start XZ decoder"));
    }
    return std::make_unique<LzmaStreamDecoder>(std::move(region), stream, "XZ");
}

}  // namespace

// Only the name decides: an entry ending in a forward or backward slash is a directory, whatever
// its attributes say.
bool Entry::is_directory() const {
    return name.ends_with('/') || name.ends_with('\\');
}

bool Entry::is_symlink() const {
    // A link only when the entry was made on a Unix host (high byte of version_made_by is 3),
    // where the upper 16 bits of the external attributes hold the st_mode, and its file-type bits
    // are those of a symbolic link.
    return !is_directory() && external_attributes != 0 && (version_made_by >> 8) == 3 &&
           ((external_attributes >> 16) & 0170000) == 0120000;
}

std::optional<std::uint32_t> Entry::mode() const {
    // nullopt means the archive gives no usable permissions: zero attributes, or a host that is
    // neither Unix nor MS-DOS.
    if (external_attributes == 0) {
        return std::nullopt;
    }
    switch (version_made_by >> 8) {
        case 3:  // Unix
            // The upper half is returned as it stands, file-type bits included.
            return external_attributes >> 16;
        case 0: {  // MS-DOS
            // The MS-DOS directory attribute picks a directory mode, otherwise a regular file
            // mode.
            std::uint32_t mode = (external_attributes & 0x10) != 0 ? 040775 : 0100664;
            if ((external_attributes & 0x01) != 0) {
                mode &= 0555;
            }
            return mode;
        }
        default:
            return std::nullopt;
    }
}

// Each cursor owns its own directory buffer and a buffer for one extra field, sized for the
// largest a 16-bit length allows, so several cursors over one archive never share state.
Archive::Cursor::Cursor(int fd, std::uint64_t offset, std::uint64_t end, std::uint64_t count)
    : fd_(fd), pos_(offset), end_(end), remaining_(count), buffer_(READ_CHUNK), extra_(0xFFFF) {}

// Reads, or with a null out skips, n bytes of the directory; the whole request must lie before
// end_, so a record can never be read from beyond the directory.
Status Archive::Cursor::read_exact(void* out, std::size_t n) {
    if (!fits(pos_, n, end_)) {
        return fail(invalid_archive("Central directory record extends beyond the directory"));
    }
    auto* dst = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        // Served from the buffer when pos_ falls inside it; otherwise the buffer is refilled from
        // pos_ with up to READ_CHUNK bytes, never past end_, and the next pass copies from it.
        if (pos_ >= buffer_offset_ && pos_ < buffer_offset_ + buffer_size_) {
            const std::size_t at = static_cast<std::size_t>(pos_ - buffer_offset_);
            const std::size_t take = std::min(n, buffer_size_ - at);
            if (dst != nullptr) {
                std::memcpy(dst, buffer_.data() + at, take);
                dst += take;
            }
            pos_ += take;
            n -= take;
            continue;
        }
        // Never 0 here: the fits check above guarantees at least n bytes remain before end_.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - pos_));
        if (auto st = pread_exact(fd_, buffer_.data(), want, pos_); !st) {
            return fail(st.error());
        }
        buffer_offset_ = pos_;
        buffer_size_ = want;
    }
    return {};
}

Result<Entry> Archive::Cursor::next() {
    // Reading past the recorded entry count is an error even if bytes remain in the directory.
    if (remaining_ == 0) {
        return fail(invalid_archive("No more central directory records"));
    }
    std::uint8_t h[CENTRAL_SIZE];
    if (auto st = read_exact(h, sizeof h); !st) {
        return fail(st.error());
    }
    if (le32(h) != CENTRAL_SIGNATURE) {
        return fail(invalid_archive("Invalid Central Directory header"));
    }
    Entry e;
    e.version_made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);

    // The name is taken as raw bytes, with no check or conversion of its encoding.
    e.name.resize(name_len);
    if (auto st = read_exact(e.name.data(), name_len); !st) {
        return fail(st.error());
    }
    // extra_ holds 0xFFFF bytes, the most a 16-bit length can ask for, so this read always fits
    // the buffer.
    std::uint8_t* extra = extra_.data();
    if (auto st = read_exact(extra, extra_len); !st) {
        return fail(st.error());
    }
    // The entry comment is skipped without being stored.
    if (auto st = read_exact(nullptr, comment_len); !st) {
        return fail(st.error());
    }

    // ZIP64 extended information: only the fields whose 32-bit value is
    // saturated are present, in this order.
    const bool need_usize = e.uncompressed_size == 0xFFFFFFFF;
    const bool need_csize = e.compressed_size == 0xFFFFFFFF;
    const bool need_offset = e.local_header_offset == 0xFFFFFFFF;
    if (need_usize || need_csize || need_offset) {
        bool found = false;
        // Walks the extra field's blocks of id, length and data; a block whose length runs past
        // the end stops the walk, which then fails as a missing field.
        for (std::size_t at = 0; at + 4 <= extra_len;) {
            const std::uint16_t id = le16(extra + at);
            const std::size_t len = le16(extra + at + 2);
            at += 4;
            if (len > extra_len - at) {
                break;
            }
            if (id == 0x0001) {
                // Example: with only the compressed size and the offset saturated, 16 bytes are
                // needed, the first 8 being the compressed size.
                const std::size_t needed =
                    8 * (static_cast<int>(need_usize) + need_csize + need_offset);
                if (len < needed) {
                    return fail(invalid_archive("Invalid ZIP64 extra field"));
                }
                const std::uint8_t* p = extra + at;
                if (need_usize) {
                    e.uncompressed_size = le64(p);
                    p += 8;
                }
                if (need_csize) {
                    e.compressed_size = le64(p);
                    p += 8;
                }
                if (need_offset) {
                    e.local_header_offset = le64(p);
                }
                found = true;
                break;
            }
            at += len;
        }
        if (!found) {
            return fail(invalid_archive("Missing ZIP64 extra field"));
        }
    }
    // Counted only once the record has parsed, so a failed record leaves the count unchanged.
    --remaining_;
    return e;
}

// Each call starts a fresh walk from the first record, which lets open() and check_no_overlap pass
// over the directory more than once.
Archive::Cursor Archive::entries() const {
    return Cursor(fd_, cd_offset_, cd_end_, entry_count_);
}

Result<Archive> Archive::open(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(io_error(platform::os_error(errno)));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // Too small to hold even an end record with an empty comment.
    if (file_size < EOCD_SIZE) {
        return fail(invalid_archive(NO_EOCD));
    }
    // The tail covers the end record, its longest possible comment and a ZIP64 locator, or the
    // whole file when that is smaller. Example: a 100-byte file is read whole and candidates are
    // tried at offsets 78 down to 0.
    const std::size_t tail_len = static_cast<std::size_t>(
        std::min<std::uint64_t>(file_size, EOCD_SIZE + MAX_COMMENT + ZIP64_LOCATOR_SIZE));
    const std::uint64_t tail_start = file_size - tail_len;
    std::vector<std::uint8_t> tail(tail_len);
    if (auto r = pread_exact(fd, tail.data(), tail_len, tail_start); !r) {
        return fail(r.error());
    }

    // The record sits before a comment of up to 64 KiB; the comment may hold
    // the signature bytes too, so take the last candidate whose fields agree.
    for (std::size_t i = tail_len - EOCD_SIZE + 1; i-- > 0;) {
        const std::uint8_t* r = tail.data() + i;
        // A candidate whose comment length would run past the end of the file cannot be the
        // record.
        if (le32(r) != EOCD_SIGNATURE || i + EOCD_SIZE + le16(r + 20) > tail_len) {
            continue;
        }
        const std::uint64_t eocd_pos = tail_start + i;
        std::uint32_t disk = le16(r + 4);
        std::uint32_t cd_disk = le16(r + 6);
        std::uint64_t disk_entries = le16(r + 8);
        std::uint64_t entries = le16(r + 10);
        std::uint64_t cd_size = le32(r + 12);
        std::uint64_t cd_offset = le32(r + 16);
        std::uint64_t limit = eocd_pos;

        bool zip64 = false;
        std::uint8_t loc[ZIP64_LOCATOR_SIZE];
        // A ZIP64 locator, when present, sits right before the end record.
        if (eocd_pos >= ZIP64_LOCATOR_SIZE) {
            if (auto rr = pread_exact(fd, loc, sizeof loc, eocd_pos - ZIP64_LOCATOR_SIZE); !rr) {
                return fail(rr.error());
            }
            zip64 = le32(loc) == ZIP64_LOCATOR_SIGNATURE;
        }
        if (zip64) {
            const std::uint64_t locator_pos = eocd_pos - ZIP64_LOCATOR_SIZE;
            const std::uint64_t record_pos = le64(loc + 8);
            // A non-zero disk holding the ZIP64 record, or more than one disk in total, means a
            // split archive.
            if (le32(loc + 4) != 0 || le32(loc + 16) > 1) {
                return fail(unsupported_archive(MULTI_DISK));
            }
            // The ZIP64 record must lie wholly before its locator.
            if (!fits(record_pos, ZIP64_EOCD_SIZE, locator_pos)) {
                return fail(invalid_archive("Invalid ZIP64 end of central directory locator"));
            }
            std::uint8_t z[ZIP64_EOCD_SIZE];
            if (auto rr = pread_exact(fd, z, sizeof z, record_pos); !rr) {
                return fail(rr.error());
            }
            if (le32(z) != ZIP64_EOCD_SIGNATURE) {
                return fail(invalid_archive("Invalid ZIP64 end of central directory record"));
            }
            disk = le32(z + 16);
            cd_disk = le32(z + 20);
            disk_entries = le64(z + 24);
            entries = le64(z + 32);
            cd_size = le64(z + 40);
            cd_offset = le64(z + 48);
            // The directory must then end before the ZIP64 record rather than before the end
            // record.
            limit = record_pos;
        } else if (!fits(cd_offset, cd_size, limit)) {
            // In a plain archive, a candidate whose directory does not fit before it may be
            // signature bytes inside a comment, so the search goes on to earlier candidates; a
            // failing ZIP64 candidate is an error instead.
            continue;
        }
        if (disk != 0 || cd_disk != 0 || disk_entries != entries) {
            return fail(unsupported_archive(MULTI_DISK));
        }
        // Every record is at least CENTRAL_SIZE bytes, so the count is bounded by the directory's
        // size. Example: a 460-byte directory allows at most 10 entries.
        if (!fits(cd_offset, cd_size, limit) || entries > cd_size / CENTRAL_SIZE) {
            return fail(invalid_archive("Invalid central directory size or offset"));
        }

        Archive archive;
        archive.fd_ = fd;
        archive.file_size_ = file_size;
        archive.cd_offset_ = cd_offset;
        archive.cd_end_ = cd_offset + cd_size;
        archive.entry_count_ = entries;
        // Check every record now, so a damaged directory is refused before
        // anything is extracted; extraction walks it again.
        for (Cursor cursor = archive.entries(); !cursor.done();) {
            auto e = cursor.next();
            if (!e) {
                return fail(e.error());
            }
            // Saturates at UINT64_MAX instead of wrapping, so a sum of huge claimed sizes still
            // reads as too large.
            archive.total_uncompressed_ =
                e->uncompressed_size > UINT64_MAX - archive.total_uncompressed_
                    ? UINT64_MAX
                    : archive.total_uncompressed_ + e->uncompressed_size;
        }
        // Runs only after every record has parsed, so overlap checking can trust each entry's
        // fields.
        if (auto st = archive.check_no_overlap(); !st) {
            return fail(st.error());
        }
        return archive;
    }
    // Reached when no candidate in the tail passed its checks.
    return fail(invalid_archive(NO_EOCD));
}

// nullopt, not an error, for an entry whose local header or data cannot be found inside the file;
// such entries are left out of the overlap check and refused later by open_entry.
Result<std::optional<Archive::Span>> Archive::span_of(const Entry& entry) const {
    std::uint8_t h[LOCAL_SIZE];
    if (!fits(entry.local_header_offset, LOCAL_SIZE, file_size_)) {
        return std::nullopt;
    }
    if (auto st = pread_exact(fd_, h, sizeof h, entry.local_header_offset); !st) {
        return fail(st.error());
    }
    if (le32(h) != LOCAL_SIGNATURE) {
        return std::nullopt;
    }
    // Built from the local header's own name and extra lengths, which may differ from the central
    // record's.
    const std::uint64_t data_offset =
        entry.local_header_offset + LOCAL_SIZE + le16(h + 26) + le16(h + 28);
    if (!fits(data_offset, entry.compressed_size, file_size_)) {
        return std::nullopt;
    }
    // The half-open span runs from the local header to the end of the compressed data.
    return Span{entry.local_header_offset, data_offset + entry.compressed_size};
}

// Archives written in one pass keep their entries in directory order, which
// is checked in constant memory; only an archive that does not is sorted.
Status Archive::check_no_overlap() const {
    // The first pass stops at the first span that starts before the previous one ended; that shows
    // only that the entries are out of order, not that they overlap.
    const std::string overlap = invalid_archive("Overlapping entries");
    bool in_order = true;
    std::uint64_t end = 0;
    for (Cursor cursor = entries(); !cursor.done() && in_order;) {
        auto e = cursor.next();
        if (!e) {
            return fail(e.error());
        }
        auto span = span_of(*e);
        if (!span) {
            return fail(span.error());
        }
        if (!*span) {
            continue;
        }
        // In order means each span begins at or after the end of the one before, which rules out
        // any overlap without storing the spans. Example: [0, 100) then [90, 150) sends the check
        // to the sorted pass.
        if ((*span)->begin < end) {
            in_order = false;
        }
        end = (*span)->end;
    }
    if (in_order) {
        return {};
    }
    std::vector<Span> spans;
    for (Cursor cursor = entries(); !cursor.done();) {
        auto e = cursor.next();
        if (!e) {
            return fail(e.error());
        }
        auto span = span_of(*e);
        if (!span) {
            return fail(span.error());
        }
        if (*span) {
            spans.push_back(**span);
        }
    }
    // After sorting by start, comparing neighbours suffices: if a span overlaps any later one, it
    // also overlaps the one right after it, whose start lies between.
    std::ranges::sort(spans, {}, &Span::begin);
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) {
            return fail(overlap);
        }
    }
    return {};
}

Result<std::unique_ptr<EntryReader>> Archive::open_entry(const Entry& entry) const {
    // General-purpose flag bit 0 marks an encrypted entry.
    if ((entry.flags & 0x0001) != 0) {
        return fail(unsupported_archive(PASSWORD_REQUIRED));
    }
    // The method is checked before the local header is read, so an unsupported entry fails without
    // any I/O.
    switch (entry.method) {
        case METHOD_STORED:
        case METHOD_DEFLATE:
        case METHOD_DEFLATE64:
        case METHOD_BZIP2:
        case METHOD_LZMA:
        case METHOD_ZSTD_OLD:
        case METHOD_ZSTD:
        case METHOD_XZ:
            break;
        default:
            return fail(unsupported_archive(METHOD_NOT_SUPPORTED));
    }

    std::uint8_t h[LOCAL_SIZE];
    if (!fits(entry.local_header_offset, LOCAL_SIZE, file_size_)) {
        return fail(invalid_archive("Invalid local file header offset"));
    }
    if (auto st = pread_exact(fd_, h, sizeof h, entry.local_header_offset); !st) {
        return fail(st.error());
    }
    if (le32(h) != LOCAL_SIGNATURE) {
        return fail(invalid_archive("Invalid local file header"));
    }
    // Same derivation as span_of, but here a header or data that cannot be found is an error
    // rather than an entry left out.
    const std::uint64_t data_offset =
        entry.local_header_offset + LOCAL_SIZE + le16(h + 26) + le16(h + 28);
    if (!fits(data_offset, entry.compressed_size, file_size_)) {
        return fail(invalid_archive("Entry data extends beyond the end of the archive"));
    }

    DataRegion region(fd_, data_offset, entry.compressed_size);
    std::unique_ptr<Decoder> decoder;
    switch (entry.method) {
        case METHOD_STORED:
            decoder = std::make_unique<StoredDecoder>(std::move(region));
            break;
        case METHOD_DEFLATE:
            decoder = std::make_unique<DeflateDecoder>(std::move(region));
            break;
        case METHOD_DEFLATE64:
            decoder = std::make_unique<Deflate64EntryDecoder>(std::move(region));
            break;
        case METHOD_BZIP2:
            decoder = std::make_unique<Bzip2Decoder>(std::move(region));
            break;
        case METHOD_LZMA: {
            // The LZMA decoder gets the raw offset and size because it first reads its own header
            // from the start of the data.
            auto d = make_lzma_decoder(fd_, data_offset, entry.compressed_size, entry);
            if (!d) {
                return fail(d.error());
            }
            decoder = std::move(*d);
            break;
        }
        case METHOD_XZ: {
            auto d = make_xz_decoder(std::move(region));
            if (!d) {
                return fail(d.error());
            }
            decoder = std::move(*d);
            break;
        }
        default:  // both Zstandard method numbers
            decoder = std::make_unique<ZstdDecoder>(std::move(region));
            break;
    }
    // Every decoder is wrapped, so callers always get the size and CRC-32 checks.
    return std::unique_ptr<EntryReader>(
        std::make_unique<CheckedReader>(std::move(decoder), entry.uncompressed_size, entry.crc32));
}

}  // namespace zel::installer::zip
