// Reading and writing "state.json". The writer produces the exact indented
// layout other tools and earlier launchers expect; the reader is strict.
#include "config/local_state.h"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace zel::config {

namespace fs = std::filesystem;

namespace {

// The two string fields read_record fills for each component entry; "provides" is not among them
// and read_provides reads it from the same JSON value afterwards.
constexpr json::Field<ComponentState> COMPONENT_STATE_FIELDS[] = {
    {"version", &ComponentState::version},
    {"sha256", &ComponentState::sha256},
};

// "provides", absent or null for an installation recorded before it was kept.
Status read_provides(const json::Document& doc, const json::Json& value, ComponentState& out) {
    auto record = json::Record::of(doc, value, "ComponentState");
    if (!record)
        return fail(record.error());
    auto list = record->optional_array("provides");
    if (!list)
        return fail(list.error());
    // An absent or null "provides" leaves out.provides unset, so an old installation stays
    // distinct from one that provides an empty list.
    if (*list == nullptr)
        return {};
    std::vector<std::string> provides;
    // Every item is checked before out.provides is assigned, so one non-string item fails the
    // whole entry and leaves out.provides untouched.
    for (const auto& item : **list) {
        if (!item.is_string())
            return fail("invalid type for `provides`: expected an array of strings");
        provides.push_back(item.get<std::string>());
    }
    out.provides = std::move(provides);
    return {};
}

// A repeated component id keeps its last value, as the parse already did.
Status read_components(const json::Document& doc, const json::Json& object, LocalState& out) {
    for (const auto& [id, value] : object.items()) {
        auto entry = json::read_record(doc, value, "ComponentState", COMPONENT_STATE_FIELDS);
        if (!entry)
            return fail(entry.error());
        // The fixed fields are read first so that `entry` exists to receive "provides"; its error
        // Status is passed on unchanged.
        if (auto provides = read_provides(doc, value, *entry); !provides)
            return provides;
        out.components[id] = std::move(*entry);
    }
    return {};
}

// "components" is filled by read_components through nested_object rather than by a member pointer,
// because each of its values needs both the field table and read_provides.
constexpr json::Field<LocalState> LOCAL_STATE_FIELDS[] = {
    {"appVersion", &LocalState::app_version},
    {"launcherVersion", &LocalState::launcher_version},
    {"components", json::nested_object(read_components)},
    {"installed", &LocalState::installed},
    {"installPath", &LocalState::install_path},
};

}  // namespace

Result<LocalState> parse_local_state(std::string_view text) {
    // Checked before parsing, so bytes that are not UTF-8 give this message rather than whatever
    // the parser would report.
    if (!is_valid_utf8(text)) {
        return fail("stream did not contain valid UTF-8");
    }
    auto doc = json::parse(text);
    if (!doc)
        return fail(doc.error());
    return json::read_record(*doc, doc->value, "LocalState", LOCAL_STATE_FIELDS);
}

LocalState load_local_state(const fs::path& path) {
    // A directory, a read error or a file that changes under us is simply
    // no state, never an exception.
    auto text = read_whole_file(path, MAX_STATE_BYTES);
    if (!text) {
        return {};
    }
    // Any parse or field error discards the whole file and yields a default LocalState, never a
    // partly filled one.
    return parse_local_state(*text).value_or(LocalState{});
}

namespace {

// JSON string escaping of the writer: only '"', '\\' and control characters;
// "/" and non-ASCII bytes pass through.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        append_json_string(out, *value);
    } else {
        // An unset optional is written as JSON null, which the reader takes as absent.
        out += "null";
    }
}

}  // namespace

// Keys are written in a fixed order with two-space indentation per level, built by hand rather
// than through a JSON library so the layout stays exact.
std::string serialize_local_state(const LocalState& state) {
    std::string out = "{\n  \"appVersion\": ";
    append_optional_string(out, state.app_version);
    out += ",\n  \"launcherVersion\": ";
    append_optional_string(out, state.launcher_version);
    out += ",\n  \"components\": ";
    // An empty map is written "{}" on the same line instead of an opening brace followed by a lone
    // closing line.
    if (state.components.empty()) {
        out += "{}";
    } else {
        out += "{";
        bool first = true;
        for (const auto& [id, component] : state.components) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            append_json_string(out, id);
            out += ": {\n      \"version\": ";
            append_json_string(out, component.version);
            out += ",\n      \"sha256\": ";
            append_json_string(out, component.sha256);
            // Written only when known, so an installation recorded before
            // stays "unknown" rather than "provides nothing".
            if (component.provides) {
                out += ",\n      \"provides\": ";
                // An empty list is written "[]", which reads back as "provides nothing" rather
                // than as unknown.
                if (component.provides->empty()) {
                    out += "[]";
                } else {
                    const char* separator = "[\n        ";
                    for (const std::string& target : *component.provides) {
                        out += separator;
                        separator = ",\n        ";
                        append_json_string(out, target);
                    }
                    out += "\n      ]";
                }
            }
            out += "\n    }";
        }
        out += "\n  }";
    }
    out += ",\n  \"installed\": ";
    // The three states of `installed`: true, false, or null when unset.
    out += state.installed ? (*state.installed ? "true" : "false") : "null";
    out += ",\n  \"installPath\": ";
    append_optional_string(out, state.install_path);
    out += "\n}";
    return out;
}

// Removes files named after `path` plus ".tmp-" and one or more digits: for "state.json",
// "state.json.tmp-42" goes, while "state.json.tmp-" and "state.json.tmp-4a" stay.
void remove_save_leftovers(const fs::path& path) {
    const std::string prefix = path.filename().native() + ".tmp-";
    std::error_code ec;
    // A path without a directory part is looked up in the current directory.
    fs::directory_iterator entries(path.parent_path().empty() ? fs::path(".") : path.parent_path(),
                                   ec);
    // Errors are not reported; the scan stops at the first one and leaves the remaining leftovers.
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const std::string name = entries->path().filename().native();
        if (!name.starts_with(prefix) || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        // is_regular_file follows a symbolic link, so the separate is_symlink check keeps a link
        // to a regular file from being removed.
        if (entries->is_regular_file(ignored) && !entries->is_symlink(ignored)) {
            fs::remove(entries->path(), ignored);
        }
    }
}

Status save_local_state(const LocalState& state, const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        // Creates the data directory on a first save; an existing directory is not an error.
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return fail(fmt::format("Cannot create state dir: {}", os_error(ec)));
        }
    }
    std::string text = serialize_local_state(state);
    // The text goes through replace_file_contents, and its error is prefixed "Write error: " as
    // the launcher update record does.
    if (auto replaced = replace_file_contents(path, text); !replaced) {
        return fail(fmt::format("Write error: {}", replaced.error()));
    }
    return {};
}

}  // namespace zel::config
