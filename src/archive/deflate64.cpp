// Deflate64 decoding: block headers, stored blocks and Huffman blocks with
// fixed or dynamic codes. Every length, distance and count read from the
// input is checked before it is used, so hostile streams end in a data error,
// never in an out-of-range access or an endless loop; and the work per block
// is bounded by a small constant, so a stream of many tiny blocks cannot
// stall the decoder either.
#include "archive/deflate64.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace zel::archive {

namespace {

constexpr unsigned MAX_BITS = 15;
constexpr std::size_t WINDOW_SIZE = 65536;
constexpr std::size_t WINDOW_MASK = WINDOW_SIZE - 1;

constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 32> DIST_BASE = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> DIST_EXTRA = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code. Codes of up to FAST_BITS bits are decoded with
// one lookup in a table indexed by the next input bits (least significant
// first; a slot holds symbol << 4 | code length, 0 when the code is longer or
// missing); longer codes are decoded bit by bit from the counts per length.
// Building costs O(table + symbols), so streams made of many tiny blocks stay
// cheap to decode.
struct HuffmanCode {
    static constexpr unsigned FAST_BITS = 9;
    std::array<std::uint16_t, std::size_t{1} << FAST_BITS> fast{};
    std::array<std::uint16_t, MAX_BITS + 1> count{};
    std::array<std::uint16_t, 288> by_code{};  // symbols in canonical code order

    // False for an over-subscribed set of lengths; incomplete sets are allowed
    // (their missing codes decode as errors).
    bool build(const std::uint8_t* lengths, std::size_t n) {
        count.fill(0);
        for (std::size_t i = 0; i < n; ++i) {
            ++count[lengths[i]];
        }
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            left <<= 1;
            left -= static_cast<int>(count[len]);
            if (left < 0) {
                return false;
            }
        }
        std::array<std::uint16_t, MAX_BITS + 2> offset{};
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
        }
        std::array<unsigned, MAX_BITS + 1> next{};
        unsigned code = 0;
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        fast.fill(0);
        for (std::size_t symbol = 0; symbol < n; ++symbol) {
            const unsigned len = lengths[symbol];
            if (len == 0) {
                continue;
            }
            by_code[offset[len]++] = static_cast<std::uint16_t>(symbol);
            unsigned c = next[len]++;
            if (len > FAST_BITS) {
                continue;
            }
            unsigned reversed = 0;
            for (unsigned i = 0; i < len; ++i) {
                reversed = (reversed << 1) | (c & 1);
                c >>= 1;
            }
            const auto slot = static_cast<std::uint16_t>(symbol << 4 | len);
            for (std::size_t i = reversed; i < fast.size(); i += std::size_t{1} << len) {
                fast[i] = slot;
            }
        }
        return true;
    }

    // Decodes from `bits` (at least MAX_BITS valid or padding bits). Yields
    // the code length, 0 for a bit pattern that is no code.
    unsigned decode(std::uint64_t bits, unsigned& symbol) const {
        const std::uint16_t slot = fast[bits & ((1u << FAST_BITS) - 1)];
        if (slot != 0) {
            symbol = slot >> 4;
            return slot & 15;
        }
        unsigned code = 0;
        unsigned first = 0;
        unsigned index = 0;
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            code |= static_cast<unsigned>(bits >> (len - 1)) & 1;
            const unsigned n = count[len];
            if (code - first < n) {
                symbol = by_code[index + code - first];
                return len;
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return 0;
    }
};

struct FixedCodes {
    HuffmanCode literals;
    HuffmanCode distances;
    FixedCodes() {
        std::array<std::uint8_t, 288> lit{};
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        std::array<std::uint8_t, 32> dist{};
        dist.fill(5);
        literals.build(lit.data(), lit.size());
        distances.build(dist.data(), dist.size());
    }
};

// Built once, shared read-only by every decoder (thread-safe initialisation).
const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

}  // namespace

struct Deflate64Decoder::State {
    enum class Stage { BlockHeader, Stored, Huffman, Done, Failed };

    Pull pull;
    Variant variant;

    // Input: the current chunk and a bit buffer filled least significant
    // first. Once the input is exhausted, zero bytes are appended so lookups
    // can always peek 15 bits; `padding` counts them, and consuming any of
    // them means the stream was cut short.
    const std::uint8_t* in = nullptr;
    const std::uint8_t* in_end = nullptr;
    bool input_exhausted = false;
    std::uint64_t bits = 0;
    unsigned bit_count = 0;
    unsigned padding = 0;

    Stage stage = Stage::BlockHeader;
    bool final_block = false;
    std::uint32_t stored_left = 0;
    std::uint32_t copy_left = 0;
    std::uint32_t copy_distance = 0;

    std::unique_ptr<std::uint8_t[]> window{new std::uint8_t[WINDOW_SIZE]};
    std::size_t window_pos = 0;
    std::uint64_t total_out = 0;

    HuffmanCode dynamic_literals;
    HuffmanCode dynamic_distances;
    HuffmanCode code_lengths;
    const HuffmanCode* literals = nullptr;
    const HuffmanCode* distances = nullptr;

    std::string error;

    bool fail(std::string_view what) {
        error = fmt::format("{}{}", DATA_ERROR, what);
        stage = Stage::Failed;
        return false;
    }

    // Ensures at least `n` (at most 57) bits are buffered. False only when
    // pulling input failed; `error` then holds the source's text verbatim.
    bool fill(unsigned n) {
        while (bit_count < n) {
            if (in == in_end) {
                if (!input_exhausted) {
                    auto chunk = pull();
                    if (!chunk) {
                        error = chunk.error();
                        stage = Stage::Failed;
                        return false;
                    }
                    if (chunk->empty()) {
                        input_exhausted = true;
                    } else {
                        in = chunk->data();
                        in_end = in + chunk->size();
                    }
                    continue;
                }
                bit_count += 8;
                padding += 8;
                continue;
            }
            bits |= static_cast<std::uint64_t>(*in++) << bit_count;
            bit_count += 8;
        }
        return true;
    }

    // Drops `n` consumed bits; false when they reached into the padding.
    bool consume(unsigned n) {
        bits >>= n;
        bit_count -= n;
        if (bit_count < padding) {
            return fail("unexpected end of data");
        }
        return true;
    }

    bool take(unsigned n, std::uint32_t& value) {
        if (!fill(n)) {
            return false;
        }
        value = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
        return consume(n);
    }

    bool decode(const HuffmanCode& code, unsigned& symbol) {
        if (!fill(MAX_BITS)) {
            return false;
        }
        const unsigned len = code.decode(bits, symbol);
        if (len == 0) {
            return fail("invalid Huffman code");
        }
        return consume(len);
    }

    bool read_dynamic_codes() {
        std::uint32_t hlit = 0;
        std::uint32_t hdist = 0;
        std::uint32_t hclen = 0;
        if (!take(5, hlit) || !take(5, hdist) || !take(4, hclen)) {
            return false;
        }
        hlit += 257;
        hdist += 1;
        hclen += 4;
        // 286 and 287 are never valid literal/length symbols; Deflate64 uses
        // all 32 distance codes, deflate only 30.
        if (hlit > 286 || (variant == Variant::Deflate && hdist > 30)) {
            return fail("too many length or distance codes");
        }
        std::array<std::uint8_t, 19> cl{};
        for (std::uint32_t i = 0; i < hclen; ++i) {
            std::uint32_t v = 0;
            if (!take(3, v)) {
                return false;
            }
            cl[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(v);
        }
        if (!code_lengths.build(cl.data(), cl.size())) {
            return fail("invalid code length code");
        }
        std::array<std::uint8_t, 286 + 32> lengths{};
        const std::uint32_t total = hlit + hdist;
        std::uint32_t i = 0;
        while (i < total) {
            unsigned symbol = 0;
            if (!decode(code_lengths, symbol)) {
                return false;
            }
            if (symbol < 16) {
                lengths[i++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t value = 0;
            std::uint32_t repeat = 0;
            if (symbol == 16) {
                if (i == 0) {
                    return fail("length repeat without a previous length");
                }
                value = lengths[i - 1];
                if (!take(2, repeat)) {
                    return false;
                }
                repeat += 3;
            } else if (symbol == 17) {
                if (!take(3, repeat)) {
                    return false;
                }
                repeat += 3;
            } else {
                if (!take(7, repeat)) {
                    return false;
                }
                repeat += 11;
            }
            if (i + repeat > total) {
                return fail("code lengths overrun");
            }
            std::fill_n(lengths.begin() + i, repeat, value);
            i += repeat;
        }
        if (lengths[256] == 0) {
            return fail("missing end-of-block code");
        }
        if (!dynamic_literals.build(lengths.data(), hlit) ||
            !dynamic_distances.build(lengths.data() + hlit, hdist)) {
            return fail("invalid literal/length or distance code");
        }
        literals = &dynamic_literals;
        distances = &dynamic_distances;
        return true;
    }

    bool read_block_header() {
        if (final_block) {
            stage = Stage::Done;
            return true;
        }
        std::uint32_t header = 0;
        if (!take(3, header)) {
            return false;
        }
        final_block = (header & 1) != 0;
        switch (header >> 1) {
            case 0: {
                if (!consume(bit_count % 8)) {
                    return false;
                }
                std::uint32_t len = 0;
                std::uint32_t nlen = 0;
                if (!take(16, len) || !take(16, nlen)) {
                    return false;
                }
                if ((len ^ 0xFFFF) != nlen) {
                    return fail("stored block length mismatch");
                }
                stored_left = len;
                stage = Stage::Stored;
                return true;
            }
            case 1:
                literals = &fixed_codes().literals;
                distances = &fixed_codes().distances;
                stage = Stage::Huffman;
                return true;
            case 2:
                if (!read_dynamic_codes()) {
                    return false;
                }
                stage = Stage::Huffman;
                return true;
            default:
                return fail("invalid block type");
        }
    }

    void emit(std::uint8_t byte, std::uint8_t* out) {
        *out = byte;
        window[window_pos] = byte;
        window_pos = (window_pos + 1) & WINDOW_MASK;
        ++total_out;
    }

    // One step of a Huffman block: a literal is written to `out` (returns 1),
    // a match sets up a copy, the end-of-block code ends the block.
    bool huffman_step(std::uint8_t* out, std::size_t& written) {
        unsigned symbol = 0;
        if (!decode(*literals, symbol)) {
            return false;
        }
        if (symbol < 256) {
            emit(static_cast<std::uint8_t>(symbol), out);
            written = 1;
            return true;
        }
        if (symbol == 256) {
            stage = Stage::BlockHeader;
            return true;
        }
        const unsigned code = symbol - 257;
        if (code >= LENGTH_BASE.size()) {
            return fail("invalid length code");
        }
        std::uint32_t length = LENGTH_BASE[code];
        unsigned extra = LENGTH_EXTRA[code];
        if (code == 28 && variant == Variant::Deflate64) {
            length = 3;
            extra = 16;
        }
        std::uint32_t value = 0;
        if (extra > 0 && !take(extra, value)) {
            return false;
        }
        length += value;
        unsigned dcode = 0;
        if (!decode(*distances, dcode)) {
            return false;
        }
        if (dcode >= (variant == Variant::Deflate64 ? 32u : 30u)) {
            return fail("invalid distance code");
        }
        std::uint32_t distance = DIST_BASE[dcode];
        value = 0;
        if (DIST_EXTRA[dcode] > 0 && !take(DIST_EXTRA[dcode], value)) {
            return false;
        }
        distance += value;
        const std::uint64_t reach = variant == Variant::Deflate64 ? WINDOW_SIZE : WINDOW_SIZE / 2;
        if (distance > total_out || distance > reach) {
            return fail("distance too far back");
        }
        copy_left = length;
        copy_distance = distance;
        return true;
    }

    // Copies in runs no longer than the distance, so each run's source was
    // complete before the run starts; runs also stop at the window's end.
    std::size_t copy_match(std::uint8_t* out, std::size_t space) {
        const std::size_t n = std::min<std::size_t>(copy_left, space);
        std::size_t done = 0;
        while (done < n) {
            const std::size_t from = (window_pos - copy_distance) & WINDOW_MASK;
            const std::size_t run = std::min({n - done, std::size_t{copy_distance},
                                              WINDOW_SIZE - from, WINDOW_SIZE - window_pos});
            std::memmove(window.get() + window_pos, window.get() + from, run);
            std::memcpy(out + done, window.get() + window_pos, run);
            window_pos = (window_pos + run) & WINDOW_MASK;
            total_out += run;
            done += run;
        }
        copy_left -= static_cast<std::uint32_t>(n);
        return n;
    }

    // Stored bytes come first from whole bytes left in the bit buffer, then
    // straight from the input chunk.
    bool copy_stored(std::uint8_t* out, std::size_t space, std::size_t& written) {
        written = 0;
        const std::size_t want = std::min<std::size_t>(stored_left, space);
        while (written < want && bit_count - padding >= 8) {
            emit(static_cast<std::uint8_t>(bits & 0xFF), out + written++);
            bits >>= 8;
            bit_count -= 8;
        }
        if (written < want && bit_count == padding) {
            bits = 0;
            bit_count = 0;
            padding = 0;
            if (in == in_end) {
                if (!fill(8)) {
                    return false;
                }
                if (bit_count == padding) {
                    return fail("unexpected end of data");
                }
                // fill() put one byte into the buffer; take it from there next time.
            } else {
                const std::size_t n = std::min<std::size_t>(want - written, in_end - in);
                for (std::size_t i = 0; i < n; ++i) {
                    emit(in[i], out + written + i);
                }
                in += n;
                written += n;
            }
        }
        stored_left -= static_cast<std::uint32_t>(written);
        if (stored_left == 0) {
            stage = Stage::BlockHeader;
        }
        return true;
    }
};

Deflate64Decoder::Deflate64Decoder(Pull pull, Variant variant) : state_(std::make_unique<State>()) {
    state_->pull = std::move(pull);
    state_->variant = variant;
}

Deflate64Decoder::~Deflate64Decoder() = default;

Result<std::size_t> Deflate64Decoder::read(std::span<std::uint8_t> out) {
    State& s = *state_;
    std::size_t produced = 0;
    while (produced < out.size()) {
        if (s.copy_left > 0) {
            produced += s.copy_match(out.data() + produced, out.size() - produced);
            continue;
        }
        bool ok = true;
        std::size_t written = 0;
        switch (s.stage) {
            case State::Stage::Done:
                return produced;
            case State::Stage::Failed:
                return fail(s.error);
            case State::Stage::BlockHeader:
                ok = s.read_block_header();
                break;
            case State::Stage::Stored:
                ok = s.copy_stored(out.data() + produced, out.size() - produced, written);
                break;
            case State::Stage::Huffman:
                ok = s.huffman_step(out.data() + produced, written);
                break;
        }
        if (!ok) {
            return fail(s.error);
        }
        produced += written;
    }
    return produced;
}

std::size_t Deflate64Decoder::unconsumed() const {
    const State& s = *state_;
    const unsigned real_bits = s.bit_count > s.padding ? s.bit_count - s.padding : 0;
    return static_cast<std::size_t>(s.in_end - s.in) + real_bits / 8;
}

}  // namespace zel::archive
