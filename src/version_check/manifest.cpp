// Reading "version.json" and "launcher-version.json" into their records. The
// reading is strict (see common/strict_json.h); the first error ends it and no
// partial record escapes. Error texts are the reader's own: callers only ever
// show the client's decode text, so these exist for debugging.
#include "version_check/manifest.h"

#include <fmt/format.h>

#include "common/strict_json.h"
#include "config/config.h"

namespace zel::version_check {

namespace {

using json::Document;
using json::Json;
using json::Record;

// At most this many deltas of one component are kept from a manifest.
constexpr std::size_t MAX_DELTAS = 64;

std::vector<DeltaManifest> read_deltas(const Document& doc, const Json& component) {
    std::vector<DeltaManifest> out;
    const auto list = component.find("deltas");
    if (list == component.end() || !list->is_array()) {
        return out;
    }
    if (auto repeated = doc.repeated_keys.find(&component.get_ref<const Json::object_t&>());
        repeated != doc.repeated_keys.end() && repeated->second.contains("deltas")) {
        return out;
    }
    for (const Json& item : *list) {
        if (out.size() == MAX_DELTAS) {
            break;
        }
        auto record = Record::of(doc, item, "delta");
        if (!record) {
            continue;
        }
        auto from = record->required_string("from");
        auto url = record->required_string("url");
        auto sha256 = record->required_string("sha256");
        auto size = record->required_u64("size");
        if (from && url && sha256 && size) {
            out.push_back({std::move(*from), std::move(*url), std::move(*sha256), *size});
        }
    }
    return out;
}

Result<ComponentManifest> read_component(const Document& doc, const Json& value) {
    auto record = Record::of(doc, value, "component");
    if (!record)
        return fail(record.error());
    ComponentManifest out;
    struct Field {
        std::string_view key;
        std::string ComponentManifest::*member;
    };
    static constexpr Field TEXT_FIELDS[] = {
        {"id", &ComponentManifest::id},     {"version", &ComponentManifest::version},
        {"url", &ComponentManifest::url},   {"sha256", &ComponentManifest::sha256},
        {"type", &ComponentManifest::type}, {"destination", &ComponentManifest::destination},
    };
    for (const Field& field : TEXT_FIELDS) {
        auto text = record->required_string(field.key);
        if (!text)
            return fail(text.error());
        out.*field.member = std::move(*text);
    }
    auto size = record->required_u64("size");
    if (!size)
        return fail(size.error());
    out.size = *size;
    out.deltas = read_deltas(doc, value);
    return out;
}

Result<PlatformManifest> read_platform(const Document& doc, const Json& value) {
    auto record = Record::of(doc, value, "platform");
    if (!record)
        return fail(record.error());
    auto components = record->required_array("components");
    if (!components)
        return fail(components.error());
    PlatformManifest out;
    out.components.reserve((*components)->size());
    for (const Json& item : **components) {
        auto component = read_component(doc, item);
        if (!component)
            return fail(component.error());
        out.components.push_back(std::move(*component));
    }
    return out;
}

Result<LauncherPlatformEntry> read_launcher_entry(const Document& doc, const Json& value) {
    auto record = Record::of(doc, value, "launcher platform entry");
    if (!record)
        return fail(record.error());
    LauncherPlatformEntry out;
    auto url = record->required_string("url");
    if (!url)
        return fail(url.error());
    auto sha256 = record->required_string("sha256");
    if (!sha256)
        return fail(sha256.error());
    auto size = record->required_u64("size");
    if (!size)
        return fail(size.error());
    out.url = std::move(*url);
    out.sha256 = std::move(*sha256);
    out.size = *size;
    return out;
}

// Reads every entry of a platform map; the parser has already kept the last
// value of a repeated platform key, which is what a map means here.
template <class Entry, class ReadEntry>
Result<std::map<std::string, Entry>> read_platform_map(const Document& doc, const Json& object,
                                                       ReadEntry read_entry) {
    std::map<std::string, Entry> out;
    for (const auto& [key, value] : object.items()) {
        auto entry = read_entry(doc, value);
        if (!entry)
            return fail(fmt::format("platform `{}`: {}", key, entry.error()));
        out.emplace(key, std::move(*entry));
    }
    return out;
}

// A manifest is exactly one JSON value; the JSON reader would skip a UTF-8
// byte-order mark in front of it as if it were not there.
Result<Document> parse_manifest_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("a byte-order mark before the JSON value");
    return json::parse(text);
}

}  // namespace

Result<VersionManifest> parse_version_manifest(std::string_view text) {
    auto doc = parse_manifest_json(text);
    if (!doc)
        return fail(doc.error());
    auto record = Record::of(*doc, doc->value, "version manifest");
    if (!record)
        return fail(record.error());
    VersionManifest out;
    auto version = record->required_string("version");
    if (!version)
        return fail(version.error());
    out.version = std::move(*version);
    auto release_date = record->optional_string("releaseDate");
    if (!release_date)
        return fail(release_date.error());
    out.release_date = std::move(*release_date);
    auto release_notes = record->optional_string("releaseNotes");
    if (!release_notes)
        return fail(release_notes.error());
    out.release_notes = std::move(*release_notes);
    auto platforms = record->required_object("platforms");
    if (!platforms)
        return fail(platforms.error());
    auto map = read_platform_map<PlatformManifest>(*doc, **platforms, read_platform);
    if (!map)
        return fail(map.error());
    out.platforms = std::move(*map);
    return out;
}

Result<LauncherVersionManifest> parse_launcher_manifest(std::string_view text) {
    auto doc = parse_manifest_json(text);
    if (!doc)
        return fail(doc.error());
    auto record = Record::of(*doc, doc->value, "launcher manifest");
    if (!record)
        return fail(record.error());
    LauncherVersionManifest out;
    auto version = record->required_string("version");
    if (!version)
        return fail(version.error());
    out.version = std::move(*version);
    auto platforms = record->required_object("platforms");
    if (!platforms)
        return fail(platforms.error());
    auto map = read_platform_map<LauncherPlatformEntry>(*doc, **platforms, read_launcher_entry);
    if (!map)
        return fail(map.error());
    out.platforms = std::move(*map);
    return out;
}

const std::vector<ComponentManifest>* platform_components(const VersionManifest& manifest) {
    auto it = manifest.platforms.find(std::string(config::PLATFORM_KEY));
    return it == manifest.platforms.end() ? nullptr : &it->second.components;
}

std::optional<LauncherPlatformEntry> launcher_platform_entry(
    const LauncherVersionManifest& manifest) {
    auto it = manifest.platforms.find(std::string(config::PLATFORM_KEY));
    if (it == manifest.platforms.end())
        return std::nullopt;
    return it->second;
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
