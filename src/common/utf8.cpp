// UTF-8 decoding that replaces each maximal ill-formed subpart by one U+FFFD.
#include "common/utf8.h"

#include <cstddef>

namespace zel {

namespace {

// One step of UTF-8 decoding at the start of a non-empty `s`: the length of
// the well-formed sequence there, or, when it is ill-formed, the length of its
// maximal subpart, which one U+FFFD replaces (as most decoders do).
struct Utf8Step {
    std::size_t length;
    bool valid;
};

Utf8Step utf8_step(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {1, true};
    }
    std::size_t len;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t i = 1;
    for (; i < len && i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
            break;
        }
    }
    return {i, i == len};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        Utf8Step step = utf8_step(bytes);
        if (!step.valid) {
            return false;
        }
        bytes.remove_prefix(step.length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        Utf8Step step = utf8_step(bytes);
        if (step.valid) {
            out.append(bytes.substr(0, step.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        bytes.remove_prefix(step.length);
    }
    return out;
}

std::string display_path(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

}  // namespace zel
