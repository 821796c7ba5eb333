// The Deflate64 decoder: in its plain-deflate variant it must agree byte for
// byte with zlib on streams of every kind zlib makes (stored, fixed, dynamic,
// long matches), however the input and output are cut into pieces; in its
// Deflate64 variant it must refuse damaged streams with a data error.
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/deflate64.h"

namespace zel::installer {
namespace {

using ::testing::StartsWith;

// Compresses `data` with zlib into a raw deflate stream. The negative window bits (-15) leave out
// the zlib header and checksum, so only the bare blocks remain for the decoder's plain variant to
// read.
std::string deflate_raw(const std::string& data, int level, int strategy) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy);
    // deflateBound plus 64 bytes of slack lets the single Z_FINISH call complete. The EXPECT_EQ
    // below checks that it did.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case, so it is cut back to the bytes zlib actually wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Decodes `stream` feeding `in_piece` bytes at a time into `out_piece`-byte reads.
Result<std::string> decode(const std::string& stream, archive::Deflate64Decoder::Variant variant,
                           std::size_t in_piece, std::size_t out_piece) {
    // This is the offset of the next byte the pull callback hands out. The lambda captures it by
    // reference, so it must live as long as `d`.
    std::size_t pos = 0;
    archive::Deflate64Decoder d(
        [&]() -> Result<std::span<const std::uint8_t>> {
            // Each pull gives at most `in_piece` bytes and then empty spans once `pos` reaches the
            // end. For example, a 10-byte stream with `in_piece` 4 yields 4, 4, 2, and then 0
            // bytes on every later call.
            const std::size_t n = std::min(in_piece, stream.size() - pos);
            auto chunk = std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(stream.data()) + pos, n);
            pos += n;
            return chunk;
        },
        variant);
    std::string out;
    std::vector<std::uint8_t> buf(out_piece);
    for (;;) {
        // Each read fills at most `out_piece` bytes. A failed read returns its error unchanged,
        // and a zero-byte read ends the loop with everything gathered so far.
        auto n = d.read(buf);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

// Builds `size` pseudo-random bytes from a fixed seed, so every run compresses the same input.
// Plain steps add one of `alphabet` values counted from 'a'; with 256, the cast wraps through
// every char value. Once the string passes 300 bytes, about one step in four instead copies 3 to
// 602 earlier bytes, which gives zlib distant and long matches.
std::string sample(std::size_t size, unsigned seed, int alphabet) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        if (rng() % 4 == 0 && s.size() > 300) {
            // Repeat an earlier piece, often far back and long.
            const std::size_t from = rng() % s.size();
            const std::size_t len = 3 + rng() % 600;
            // The copy may run into the bytes it has just appended, the way an overlapping match
            // does. It stops once `size` is reached.
            for (std::size_t i = 0; i < len && s.size() < size; ++i)
                s.push_back(s[from + i]);
        } else {
            s.push_back(static_cast<char>('a' + rng() % alphabet));
        }
    }
    return s;
}

// Every input is compressed in every mode. Level 0 gives stored blocks, Z_FIXED gives fixed codes,
// the default strategy gives dynamic codes, Z_HUFFMAN_ONLY gives literals only, and Z_RLE gives
// distance-one matches.
TEST(Deflate64Decoder, AgreesWithZlibOnPlainDeflate) {
    struct Data {
        const char* what;
        std::string bytes;
    } inputs[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"runs", std::string(200000, 'z')},
        {"text-like", sample(300000, 1, 20)},
        {"random", sample(100000, 2, 256)},
    };
    struct Mode {
        int level;
        int strategy;
    } modes[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY},
                 {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},
                 {6, Z_HUFFMAN_ONLY},     {6, Z_RLE}};
    for (const Data& in : inputs) {
        for (const Mode& m : modes) {
            SCOPED_TRACE(std::string(in.what) + " level " + std::to_string(m.level) + " strategy " +
                         std::to_string(m.strategy));
            const std::string stream = deflate_raw(in.bytes, m.level, m.strategy);
            // The piece sizes are: 64 KiB in and out; one byte in with 7-byte reads; 13 bytes in
            // with one-byte reads; and 4096 bytes in with 196608-byte reads. The small pieces cut
            // the stream at arbitrary bit and block boundaries.
            for (auto [in_piece, out_piece] :
                 {std::pair<std::size_t, std::size_t>{1 << 16, 1 << 16},
                  {1, 7},
                  {13, 1},
                  {4096, 65536 * 3}}) {
                auto out = decode(stream, archive::Deflate64Decoder::Variant::Deflate, in_piece,
                                  out_piece);
                ASSERT_TRUE(out) << out.error();
                // Comparing with == under ASSERT_TRUE keeps a failure from printing both operands,
                // which can be strings of up to 300000 bytes.
                ASSERT_TRUE(*out == in.bytes);
            }
        }
    }
}

// Each hand-made stream is fed to the Deflate64 variant in 3-byte pieces. The error must be
// DATA_ERROR followed by exactly the case's detail.
TEST(Deflate64Decoder, DamagedStreamsAreDataErrors) {
    // This is a valid stream of real data. The "cut short" case keeps only its first half.
    const std::string good = deflate_raw(sample(5000, 3, 30), 9, Z_DEFAULT_STRATEGY);
    struct Case {
        const char* what;
        std::string stream;
        const char* detail;
    } cases[] = {
        {"block type 3", "\x07", "invalid block type"},
        {"stored length mismatch", std::string("\x01\x05\x00\x00\x00", 5),
         "stored block length mismatch"},
        {"distance before any output", std::string("\x03\x02\x00", 3), "distance too far back"},
        {"distance beyond output", std::string("\x73\x04\x92\x00", 4), "distance too far back"},
        {"cut short", good.substr(0, good.size() / 2), "unexpected end of data"},
        {"empty", "", "unexpected end of data"},
        {"non-final block then nothing", std::string("\x02\x00", 2), "unexpected end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = decode(c.stream, archive::Deflate64Decoder::Variant::Deflate64, 3, 100);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), std::string(archive::Deflate64Decoder::DATA_ERROR) + c.detail);
    }
}

// Regression: every fixed-code block rebuilt two 32768-slot tables, so a
// stream of tiny blocks (10 bits each) took minutes per megabyte.
TEST(Deflate64Decoder, ManyTinyBlocksDoNotStallTheDecoder) {
    // The stream is built bit by bit, least significant bit first as deflate packs them. `acc`
    // holds `n` pending bits, and `put` emits each byte as soon as 8 bits are ready.
    std::string stream;
    std::uint32_t acc = 0;
    unsigned n = 0;
    auto put = [&](std::uint32_t value, unsigned count) {
        acc |= value << n;
        n += count;
        while (n >= 8) {
            stream.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            n -= 8;
        }
    };
    // There are a million empty non-final blocks of 10 bits each, which is 10,000,000 bits or
    // 1,250,000 bytes, and they decode to no output at all.
    for (int i = 0; i < 1'000'000; ++i) {
        put(0b010, 3);  // not final, fixed codes
        put(0, 7);      // end of block (code 0000000)
    }
    put(0b011, 3);  // final, fixed codes
    put(0, 7);
    // 10,000,010 bits leave 2 bits pending at this point. They go out as a final partial byte.
    if (n > 0) {
        stream.push_back(static_cast<char>(acc));
    }
    auto out = decode(stream, archive::Deflate64Decoder::Variant::Deflate64, 1 << 16, 1 << 16);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->empty());
}

// No variant is given, so the constructor's default applies. The pull fails on the first read, and
// the read must return that text exactly, with no DATA_ERROR prefix.
TEST(Deflate64Decoder, PullErrorsPassThroughUnchanged) {
    archive::Deflate64Decoder d(
        []() -> Result<std::span<const std::uint8_t>> { return fail("i/o error: disk on fire"); });
    std::uint8_t buf[16];
    auto n = d.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "i/o error: disk on fire");
}

}  // namespace
}  // namespace zel::installer
