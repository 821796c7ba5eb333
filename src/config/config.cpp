// Paths and URLs of the launcher: the data directory found once, the rest derived from it.
#include "config/config.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "platform/env.h"
#include "platform/platform.h"

#ifndef ZEL_UPDATE_HOST
#define ZEL_UPDATE_HOST "updates.kestralvine.org"
#endif

namespace zel::config {

const std::string_view DEFAULT_UPDATE_BASE_URL =
    "https://" ZEL_UPDATE_HOST "/software/updates/kestralvine/zel-client-electron";

Result<fs::path> home_dir(const platform::Env& env) {
    if (auto home = env.home_dir()) {
        return *home;
    }
    return fail(std::string(NO_HOME_DIR));
}

Result<fs::path> data_dir(const platform::Env& env) {
    auto home = home_dir(env);
    if (!home)
        return fail(home.error());
    return *home / DATA_DIR_NAME;
}

namespace {

const std::string APP_BUNDLE_NAME = std::string(APP_NAME) + ".app";

// A control character (U+0000 to U+001F, U+007F) ends the name at the NUL
// for every system call, or makes the name unreadable in a listing or a log.
bool has_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The text as it may appear in an error: control characters as "\u00XX", so
// a NUL neither cuts the message nor reaches the log.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

constexpr std::string_view CONTROL_CHARACTER = "it must not contain control characters";

bool has_dot_dot_step(const fs::path& path) {
    for (const auto& step : path) {
        if (step == "..") {
            return true;
        }
    }
    return false;
}

}  // namespace

fs::path temp_dir(const fs::path& data) {
    return data / "temp";
}
fs::path state_file_path(const fs::path& data) {
    return data / "state.json";
}
fs::path accepted_manifests_path(const fs::path& data) {
    return data / ACCEPTED_MANIFESTS_FILE_NAME;
}
fs::path launcher_digest_path(const fs::path& data) {
    return data / "launcher-digest.json";
}
fs::path log_file_path(const fs::path& data) {
    return data / "launcher.log";
}
fs::path lock_file_path(const fs::path& data) {
    return data / "launcher.lock";
}
fs::path launcher_download_path(const fs::path& data) {
    return temp_dir(data) / "launcher_update_tmp";
}
fs::path installed_launcher_path(const fs::path& data) {
    return data / "bin" / APP_NAME;
}
fs::path app_executable_path(const fs::path& data) {
    return data / "app" / APP_BUNDLE_NAME / "Contents" / "MacOS" / APP_NAME;
}
fs::path java_executable_path(const fs::path& data) {
    return data / "jre" / "bin" / "java";
}
fs::path backend_jar_path(const fs::path& data) {
    return data / "java" / "electron-backend.jar";
}
fs::path ui_dir(const fs::path& data) {
    return data / "ui";
}

std::string download_extension(std::string_view url) {
    if (url.ends_with(".tar.gz")) {
        return ".tar.gz";
    }
    auto dot = url.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(url.substr(dot));
}

namespace {

// The code points that a case-insensitive macOS volume takes for ASCII text.
// APFS compares names after canonical decomposition and full Unicode case
// folding; these are all the characters for which that yields ASCII alone.
// Fullwidth forms, U+0130 (folds to "i" and a combining dot) and U+0131 (not
// folded) do not. HFS+ folds no character outside ASCII onto ASCII.
constexpr std::pair<char32_t, std::string_view> FOLDS_TO_ASCII[] = {
    {0x00DF, "ss"},   // LATIN SMALL LETTER SHARP S
    {0x017F, "s"},    // LATIN SMALL LETTER LONG S
    {0x037E, ";"},    // GREEK QUESTION MARK
    {0x1E9E, "ss"},   // LATIN CAPITAL LETTER SHARP S
    {0x1FEF, "`"},    // GREEK VARIA
    {0x212A, "k"},    // KELVIN SIGN
    {0xFB00, "ff"},   // LATIN SMALL LIGATURE FF
    {0xFB01, "fi"},   // LATIN SMALL LIGATURE FI
    {0xFB02, "fl"},   // LATIN SMALL LIGATURE FL
    {0xFB03, "ffi"},  // LATIN SMALL LIGATURE FFI
    {0xFB04, "ffl"},  // LATIN SMALL LIGATURE FFL
    {0xFB05, "st"},   // LATIN SMALL LIGATURE LONG S T
    {0xFB06, "st"},   // LATIN SMALL LIGATURE ST
};

// Characters that a case-insensitive HFS+ volume leaves out of a comparison.
bool hfs_ignores(char32_t c) {
    return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

// The next code point of `text` at `i` and its length in bytes; a byte that
// does not begin valid UTF-8 stands for itself (it never matches ASCII).
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (length == 1 || i + length > text.size() || !is_valid_utf8(text.substr(i, length))) {
        return {lead, 1};
    }
    char32_t c = lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return {c, length};
}

}  // namespace

std::string folded_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto [c, length] = next_code_point(name, i);
        const auto ascii =
            std::ranges::find(FOLDS_TO_ASCII, c, [](const auto& f) { return f.first; });
        if (c < 0x80) {
            out += ascii_lower(static_cast<char>(c));
        } else if (ascii != std::end(FOLDS_TO_ASCII)) {
            out += ascii->second;
        } else if (!hfs_ignores(c)) {
            out += name.substr(i, length);
        }
        i += length;
    }
    return out;
}

bool is_launcher_entry(std::string_view name) {
    const std::string folded = folded_name(name);
    return std::ranges::any_of(LAUNCHER_ENTRIES, [&](std::string_view entry) {
        if (entry.ends_with('*')) {
            entry.remove_suffix(1);
            return starts_with_nocase(folded, entry);
        }
        return equal_nocase(folded, entry);
    });
}

Status check_download_name(std::string_view id, std::string_view url) {
    if (id.find('/') != std::string_view::npos) {
        return fail(
            fmt::format("Invalid component id \"{}\": it must not contain \"/\"", escaped(id)));
    }
    if (has_control_character(id)) {
        return fail(fmt::format("Invalid component id \"{}\": {}", escaped(id), CONTROL_CHARACTER));
    }
    std::string name = std::string(id) + download_extension(url);
    if (has_control_character(name)) {
        return fail(
            fmt::format("Invalid download file name \"{}\": {}", escaped(name), CONTROL_CHARACTER));
    }
    fs::path relative(name);
    if (has_dot_dot_step(relative)) {
        return fail(fmt::format(
            "Invalid download file name \"{}\": it must not contain a \"..\" step", name));
    }
    if (name.empty() || relative.is_absolute() || relative.lexically_normal() == ".") {
        return fail(fmt::format("Invalid download file name \"{}\"", name));
    }
    return {};
}

Result<fs::path> component_download_path(std::string_view id, std::string_view url,
                                         const fs::path& data) {
    if (auto checked = check_download_name(id, url); !checked) {
        return fail(checked.error());
    }
    return temp_dir(data) / (std::string(id) + download_extension(url));
}

Status check_destination(std::string_view destination) {
    if (has_control_character(destination)) {
        return fail(
            fmt::format("Invalid destination \"{}\": {}", escaped(destination), CONTROL_CHARACTER));
    }
    fs::path relative(destination);
    if (relative.has_root_directory()) {
        return fail(fmt::format(
            "Invalid destination \"{}\": it must be relative to the data directory", destination));
    }
    if (has_dot_dot_step(relative)) {
        return fail(fmt::format("Invalid destination \"{}\": it must not contain a \"..\" step",
                                destination));
    }
    for (const auto& step : relative) {
        if (step.empty() || step == ".") {
            continue;
        }
        // The first named step is the entry directly below the data directory.
        if (is_launcher_entry(step.native())) {
            return fail(fmt::format(
                "Invalid destination \"{}\": it names \"{}\", which the launcher keeps in the "
                "data directory",
                destination, step.native()));
        }
        return {};
    }
    return fail(
        fmt::format("Invalid destination \"{}\": it names the data directory itself", destination));
}

Result<fs::path> component_destination(std::string_view destination, const fs::path& data) {
    if (auto checked = check_destination(destination); !checked) {
        return fail(checked.error());
    }
    return data / fs::path(destination);
}

std::string update_base_url(std::optional<std::string_view> configured) {
    if (configured && is_valid_utf8(*configured)) {
        std::string_view url = *configured;
        while (url.ends_with('/')) {
            url.remove_suffix(1);
        }
        if (!url.empty()) {
            return std::string(url);
        }
    }
    return std::string(DEFAULT_UPDATE_BASE_URL);
}

std::string version_manifest_url(std::string_view base) {
    return std::string(base) + "/version.json";
}
std::string launcher_manifest_url(std::string_view base) {
    return std::string(base) + "/launcher-version.json";
}

std::string resolve_download_url(std::string_view url, std::string_view base) {
    if (url.starts_with("http")) {
        return std::string(url);
    }
    return std::string(base) + "/" + std::string(url);
}

fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

}  // namespace zel::config
