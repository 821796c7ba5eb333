// Fuzzes the readers of what comes from the update server and of the state
// file: the input is read as "version.json", as "launcher-version.json" and
// as "state.json". Any crash, sanitizer report, hang or runaway memory is a
// finding. A manifest that was read must read back unchanged from what the
// publishing tool would write of it, and every block list it kept must fit
// its file. A state that was read must also survive being written and read
// again unchanged, since the launcher saves what it loaded. The shared JSON
// reader's limits are checked too: under small limits, a document is read
// exactly when it lies within them, and a document read is the whole text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "common/strict_json.h"
#include "config/local_state.h"
#include "version_check/manifest.h"

namespace {

// The depth and number of values of a parsed document, counted as the
// reader counts them.
void measure(const zel::json::Json& value, std::size_t depth, std::size_t& max_depth,
             std::size_t& values) {
    ++values;
    if (value.is_object() || value.is_array()) {
        max_depth = std::max(max_depth, depth + 1);
        for (const auto& item : value)
            measure(item, depth + 1, max_depth, values);
    }
}

void check_limits(std::string_view text) {
    constexpr zel::json::Limits tight{3, 24};
    auto limited = zel::json::parse(text, tight);
    auto unlimited = zel::json::parse(text, {1'000, 1'000'000});
    if (limited && !unlimited)
        std::abort();
    if (!unlimited)
        return;
    std::size_t depth = 0;
    std::size_t values = 0;
    measure(unlimited->value, 0, depth, values);
    const bool within = depth <= tight.max_depth && values <= tight.max_values;
    // Values replaced by a repeated key were counted while parsing but are
    // gone from the document: there only "read implies within" can be checked.
    if (limited && !within)
        std::abort();
    if (unlimited->replaced.empty() && within && !limited)
        std::abort();
}

// A document is one value with only whitespace after it: a NUL byte, which
// the lexer alone takes for the end of its input, is never part of one, and
// nothing but whitespace may follow a document that was read.
void check_one_document(std::string_view text) {
    constexpr zel::json::Limits roomy{1'000, 1'000'000};
    auto doc = zel::json::parse(text, roomy);
    if (!doc)
        return;
    if (text.find('\0') != std::string_view::npos)
        std::abort();
    for (std::string_view after : {std::string_view("\0", 1), std::string_view("x"),
                                   std::string_view(" {}"), std::string_view("\0{}", 3)}) {
        std::string longer(text);
        longer += after;
        if (zel::json::parse(longer, roomy))
            std::abort();
    }
    std::string twice(text);
    twice += '\0';
    twice += text;
    if (zel::json::parse(twice, roomy))
        std::abort();
}

// A block list is kept only when it fits its file exactly.
void check_blocks(const std::optional<zel::version_check::BlockList>& blocks,
                  std::uint64_t file_size) {
    using namespace zel::version_check;
    if (!blocks)
        return;
    if (blocks->size < MIN_BLOCK_SIZE || blocks->size > MAX_BLOCK_SIZE ||
        blocks->sha256.size() != block_count(file_size, blocks->size))
        std::abort();
    for (const auto& digest : blocks->sha256) {
        if (!zel::is_sha256_hex(digest))
            std::abort();
    }
}

void check_version_manifest(const zel::version_check::VersionManifest& manifest) {
    for (const auto& [key, platform] : manifest.platforms) {
        for (const auto& component : platform.components) {
            check_blocks(component.blocks, component.size);
            for (const auto& delta : component.deltas)
                check_blocks(delta.blocks, delta.size);
        }
    }
    auto again = zel::version_check::parse_version_manifest(
        zel::version_check::serialize_version_manifest(manifest));
    if (!again || *again != manifest)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_limits(text);
    check_one_document(text);
    if (auto manifest = zel::version_check::parse_version_manifest(text)) {
        (void)zel::version_check::platform_components(*manifest);
        check_version_manifest(*manifest);
    }
    if (auto manifest = zel::version_check::parse_launcher_manifest(text))
        (void)zel::version_check::launcher_platform_entry(*manifest);
    if (auto state = zel::config::parse_local_state(text)) {
        auto again = zel::config::parse_local_state(zel::config::serialize_local_state(*state));
        if (!again || *again != *state)
            std::abort();
    }
    return 0;
}
