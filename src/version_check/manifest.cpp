// Reading "version.json" and "launcher-version.json" into their records, and
// writing them as the publishing tool does. Each record is a table of its
// fields; the reading is strict (see common/strict_json.h), the first error
// ends it and no partial record escapes. Error texts are the reader's own:
// callers only ever show the client's decode text, so these exist for
// debugging.
#include "version_check/manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/sha256.h"
#include "common/strict_json.h"
#include "config/config.h"
#include "version_check/texts.h"

namespace zel::version_check {

namespace {

using json::Document;
using json::Field;
using json::Json;
using json::Record;

// At most this many deltas of one component are kept from a manifest.
constexpr std::size_t MAX_DELTAS = 64;

constexpr Field<DeltaManifest> DELTA_FIELDS[] = {
    {"from", &DeltaManifest::from},
    {"url", &DeltaManifest::url},
    {"sha256", &DeltaManifest::sha256},
    {"size", &DeltaManifest::size},
};

constexpr Field<ComponentManifest> COMPONENT_FIELDS[] = {
    {"id", &ComponentManifest::id},     {"version", &ComponentManifest::version},
    {"url", &ComponentManifest::url},   {"sha256", &ComponentManifest::sha256},
    {"type", &ComponentManifest::type}, {"destination", &ComponentManifest::destination},
    {"size", &ComponentManifest::size},
};

constexpr Field<LauncherPlatformEntry> LAUNCHER_ENTRY_FIELDS[] = {
    {"url", &LauncherPlatformEntry::url},
    {"sha256", &LauncherPlatformEntry::sha256},
    {"size", &LauncherPlatformEntry::size},
};

// "blocks" is optional and lenient: anything but exactly one digest per
// block of a readable block size for a file of `file_size` bytes is none,
// so that a faulty list costs only the checking block by block.
std::optional<BlockList> read_blocks(const Record& entry, std::uint64_t file_size) {
    auto blocks = entry.optional_object("blocks");
    if (!blocks || *blocks == nullptr)
        return std::nullopt;
    auto record = Record::of(entry.document(), **blocks, "blocks");
    if (!record)
        return std::nullopt;
    auto size = record->required_u64("size");
    if (!size || *size < MIN_BLOCK_SIZE || *size > MAX_BLOCK_SIZE)
        return std::nullopt;
    auto list = record->required_array("sha256");
    if (!list || (*list)->size() != block_count(file_size, *size))
        return std::nullopt;
    BlockList out{*size, {}};
    out.sha256.reserve((*list)->size());
    for (const Json& digest : **list) {
        const auto* text = digest.get_ptr<const std::string*>();
        if (text == nullptr || !is_sha256_hex(*text))
            return std::nullopt;
        out.sha256.push_back(*text);
    }
    return out;
}

// "deltas" is optional and lenient: absent, repeated or not a list is none,
// and an entry that cannot be read is left out.
std::vector<DeltaManifest> read_deltas(const Record& component) {
    std::vector<DeltaManifest> out;
    auto list = component.optional_array("deltas");
    if (!list || *list == nullptr) {
        return out;
    }
    for (const Json& item : **list) {
        if (out.size() == MAX_DELTAS) {
            break;
        }
        auto record = Record::of(component.document(), item, "delta");
        if (!record)
            continue;
        DeltaManifest delta;
        if (auto read = json::read_fields(*record, DELTA_FIELDS, delta); !read)
            continue;
        delta.blocks = read_blocks(*record, delta.size);
        out.push_back(std::move(delta));
    }
    return out;
}

Result<ComponentManifest> read_component(const Document& doc, const Json& value) {
    auto record = Record::of(doc, value, "component");
    if (!record)
        return fail(record.error());
    ComponentManifest out;
    if (auto read = json::read_fields(*record, COMPONENT_FIELDS, out); !read)
        return fail(read.error());
    out.deltas = read_deltas(*record);
    out.blocks = read_blocks(*record, out.size);
    return out;
}

Status read_components(const Document& doc, const Json& list, PlatformManifest& out) {
    out.components.reserve(list.size());
    for (const Json& item : list) {
        auto component = read_component(doc, item);
        if (!component)
            return fail(component.error());
        out.components.push_back(std::move(*component));
    }
    return {};
}

constexpr Field<PlatformManifest> PLATFORM_FIELDS[] = {
    {"components", json::nested_array(read_components)},
};

// The value of `key` in the JSON object `object`: nullptr when absent, an
// error when the key is repeated there.
Result<const Json*> lenient_find(const Document& doc, const Json& object, std::string_view key) {
    const auto* fields = object.get_ptr<const Json::object_t*>();
    if (auto repeated = doc.repeated_keys.find(fields);
        repeated != doc.repeated_keys.end() && repeated->second.contains(key))
        return fail(fmt::format(texts::DUPLICATE_FIELD, key));
    auto it = fields->find(std::string(key));
    return it == fields->end() ? nullptr : &it->second;
}

// "rollout" and "critical" never fail the release, and a value that cannot
// be read never widens it: a rollout that is not {"percent": 0 to 100} offers
// the release to no one by its share, a "critical" that is not true is not.
unsigned read_rollout_percent(const Document& doc, const Json& platform) {
    auto rollout = lenient_find(doc, platform, "rollout");
    if (rollout && *rollout == nullptr)
        return FULL_ROLLOUT;
    if (!rollout || !(*rollout)->is_object())
        return 0;
    auto percent = lenient_find(doc, **rollout, "percent");
    if (!percent || *percent == nullptr || !(*percent)->is_number_unsigned())
        return 0;
    const auto value = (*percent)->get<std::uint64_t>();
    return value <= FULL_ROLLOUT ? static_cast<unsigned>(value) : 0;
}

// Only a boolean true, given once, is true: neither "critical" nor
// "background" may ever fail the release.
bool read_true(const Document& doc, const Json& platform, std::string_view key) {
    auto value = lenient_find(doc, platform, key);
    return value && *value != nullptr && (*value)->is_boolean() && (*value)->get<bool>();
}

// Reads every entry of a platform map; the parser has already kept the last
// value of a repeated platform key, which is what a map means here.
// `complete` reads what the field table cannot into each entry.
template <class Entry, std::size_t N, class Complete>
Status read_platform_map(const Document& doc, const Json& object, std::string_view what,
                         const Field<Entry> (&fields)[N], std::map<std::string, Entry>& out,
                         Complete complete) {
    for (const auto& [key, value] : object.items()) {
        auto entry = json::read_record(doc, value, what, fields);
        if (!entry)
            return fail(fmt::format(texts::IN_PLATFORM, key, entry.error()));
        complete(value, *entry);
        out.emplace(key, std::move(*entry));
    }
    return {};
}

Status read_version_platforms(const Document& doc, const Json& object, VersionManifest& out) {
    return read_platform_map(doc, object, "platform", PLATFORM_FIELDS, out.platforms,
                             [&](const Json& value, PlatformManifest& entry) {
                                 entry.rollout_percent = read_rollout_percent(doc, value);
                                 entry.critical = read_true(doc, value, "critical");
                                 entry.background = read_true(doc, value, "background");
                             });
}

Status read_launcher_platforms(const Document& doc, const Json& object,
                               LauncherVersionManifest& out) {
    return read_platform_map(doc, object, "launcher platform entry", LAUNCHER_ENTRY_FIELDS,
                             out.platforms, [](const Json&, LauncherPlatformEntry&) {});
}

constexpr Field<VersionManifest> VERSION_FIELDS[] = {
    {"version", &VersionManifest::version},
    {"releaseDate", &VersionManifest::release_date},
    {"releaseNotes", &VersionManifest::release_notes},
    {"platforms", json::nested_object(read_version_platforms)},
};

constexpr Field<LauncherVersionManifest> LAUNCHER_FIELDS[] = {
    {"version", &LauncherVersionManifest::version},
    {"platforms", json::nested_object(read_launcher_platforms)},
};

// A manifest is exactly one JSON value; the JSON reader would skip a UTF-8
// byte-order mark in front of it as if it were not there.
template <class Manifest, std::size_t N>
Result<Manifest> parse_manifest(std::string_view text, std::string_view what,
                                const Field<Manifest> (&fields)[N]) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(std::string(texts::BYTE_ORDER_MARK));
    auto doc = json::parse(text);
    if (!doc)
        return fail(doc.error());
    return json::read_record(*doc, doc->value, what, fields);
}

// The writers' layout is what published directories already hold: a change
// of order or spacing would change every manifest's bytes, and so its signature.
using OrderedJson = nlohmann::ordered_json;

// Written after the entry's other fields, so an entry without it keeps the
// bytes (and the signature) it had before block lists existed.
void add_blocks(OrderedJson& entry, const std::optional<BlockList>& blocks) {
    if (blocks)
        entry["blocks"] = OrderedJson{{"size", blocks->size}, {"sha256", blocks->sha256}};
}

OrderedJson component_json(const ComponentManifest& c) {
    OrderedJson out{{"id", c.id},
                    {"version", c.version},
                    {"url", c.url},
                    {"sha256", c.sha256},
                    {"size", c.size},
                    {"type", c.type},
                    {"destination", c.destination}};
    add_blocks(out, c.blocks);
    if (!c.deltas.empty()) {
        OrderedJson deltas = OrderedJson::array();
        for (const auto& d : c.deltas) {
            OrderedJson delta{
                {"from", d.from}, {"url", d.url}, {"sha256", d.sha256}, {"size", d.size}};
            add_blocks(delta, d.blocks);
            deltas.push_back(std::move(delta));
        }
        out["deltas"] = std::move(deltas);
    }
    return out;
}

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// "version" first, then the validity window of a signed manifest.
OrderedJson document_head(const std::string& version,
                          const std::optional<ValidityWindow>& validity) {
    OrderedJson doc = OrderedJson::object();
    doc["version"] = version;
    if (validity) {
        doc["published"] = validity->published;
        doc["expires"] = validity->expires;
    }
    return doc;
}

}  // namespace

Result<VersionManifest> parse_version_manifest(std::string_view text) {
    return parse_manifest(text, "version manifest", VERSION_FIELDS);
}

Result<LauncherVersionManifest> parse_launcher_manifest(std::string_view text) {
    return parse_manifest(text, "launcher manifest", LAUNCHER_FIELDS);
}

std::string serialize_version_manifest(const VersionManifest& manifest,
                                       const std::optional<ValidityWindow>& validity) {
    OrderedJson platforms = OrderedJson::object();
    for (const auto& [key, platform] : manifest.platforms) {
        OrderedJson components = OrderedJson::array();
        for (const auto& c : platform.components)
            components.push_back(component_json(c));
        OrderedJson entry = OrderedJson::object();
        if (platform.rollout_percent != FULL_ROLLOUT)
            entry["rollout"] = OrderedJson{{"percent", platform.rollout_percent}};
        if (platform.critical)
            entry["critical"] = true;
        if (platform.background)
            entry["background"] = true;
        entry["components"] = std::move(components);
        platforms[key] = std::move(entry);
    }
    OrderedJson doc = document_head(manifest.version, validity);
    doc["releaseDate"] = optional_text(manifest.release_date);
    doc["releaseNotes"] = optional_text(manifest.release_notes);
    doc["platforms"] = std::move(platforms);
    return doc.dump(2) + "\n";
}

std::string serialize_launcher_manifest(const LauncherVersionManifest& manifest,
                                        const std::optional<ValidityWindow>& validity) {
    OrderedJson platforms = OrderedJson::object();
    for (const auto& [key, e] : manifest.platforms) {
        platforms[key] = OrderedJson{{"url", e.url}, {"sha256", e.sha256}, {"size", e.size}};
    }
    OrderedJson doc = document_head(manifest.version, validity);
    doc["platforms"] = std::move(platforms);
    return doc.dump(2) + "\n";
}

const std::vector<ComponentManifest>* platform_components(const VersionManifest& manifest) {
    const PlatformManifest* entry = platform_entry(manifest);
    return entry == nullptr ? nullptr : &entry->components;
}

const PlatformManifest* platform_entry(const VersionManifest& manifest) {
    auto it = manifest.platforms.find(std::string(config::PLATFORM_KEY));
    return it == manifest.platforms.end() ? nullptr : &it->second;
}

std::optional<LauncherPlatformEntry> launcher_platform_entry(
    const LauncherVersionManifest& manifest) {
    auto it = manifest.platforms.find(std::string(config::PLATFORM_KEY));
    if (it == manifest.platforms.end())
        return std::nullopt;
    return it->second;
}

namespace {

// The parts of a numeric version, leading zeros dropped ("007" is "7").
std::vector<std::string_view> version_parts(std::string_view version) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = version.find('.', start);
        std::string_view part = version.substr(start, dot - start);
        while (part.size() > 1 && part.front() == '0')
            part.remove_prefix(1);
        parts.push_back(part);
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

}  // namespace

bool numeric_version(std::string_view version) {
    bool digit_before = false;
    for (char c : version) {
        if (c == '.') {
            if (!digit_before)
                return false;
            digit_before = false;
        } else if (c >= '0' && c <= '9') {
            digit_before = true;
        } else {
            return false;
        }
    }
    return digit_before;
}

std::strong_ordering compare_numeric_versions(std::string_view a, std::string_view b) {
    auto left = version_parts(a), right = version_parts(b);
    const std::size_t count = std::max(left.size(), right.size());
    left.resize(count, "0");
    right.resize(count, "0");
    for (std::size_t i = 0; i < count; ++i) {
        // Without leading zeros, a longer number is a larger one.
        if (auto order = left[i].size() <=> right[i].size(); order != 0)
            return order;
        if (auto order = left[i].compare(right[i]) <=> 0; order != 0)
            return order;
    }
    return std::strong_ordering::equal;
}

std::string component_display_name(std::string_view id) {
    struct Name {
        std::string_view id;
        std::string_view display;
    };
    static constexpr Name NAMES[] = {
        {"jre", "Java Runtime"}, {"backend", "Backend"},       {"app", "Application"},
        {"ui", "Interface"},     {"pkcs11", "PKCS#11 Driver"},
    };
    for (const Name& name : NAMES) {
        if (name.id == id)
            return std::string(name.display);
    }
    return std::string(id);
}

}  // namespace zel::version_check
