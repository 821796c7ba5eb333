// The record of a launcher update, written beside and renamed over its file
// like the rollout's records, so a kill leaves the previous content.
#include "config/launcher_update_record.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/strict_json.h"

namespace zel::config {

namespace fs = std::filesystem;

namespace {

// A version and a digest; anything longer is not ours.
constexpr std::size_t MAX_RECORD_BYTES = 4 << 10;

// The record's texts end up in a log entry: a control character would let
// a record written by anyone else forge another entry.
bool printable(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::optional<LauncherUpdate> read_record(const fs::path& path) {
    auto text = read_whole_file(path, MAX_RECORD_BYTES);
    if (!text) {
        return std::nullopt;
    }
    auto doc = json::parse(*text);
    if (!doc) {
        return std::nullopt;
    }
    auto record = json::Record::of(*doc, doc->value, "launcher update");
    if (!record) {
        return std::nullopt;
    }
    auto from = record->required_string("fromVersion");
    auto sha256 = record->required_string("sha256");
    if (!from || !sha256 || !printable(*from) || !printable(*sha256)) {
        return std::nullopt;
    }
    return LauncherUpdate{std::move(*from), std::move(*sha256)};
}

}  // namespace

Status record_launcher_update(const fs::path& data_dir, const LauncherUpdate& update) {
    const nlohmann::ordered_json doc{{"fromVersion", update.from_version},
                                     {"sha256", update.sha256}};
    if (auto written =
            replace_file_contents(data_dir / LAUNCHER_UPDATED_FILE_NAME, doc.dump(2) + "\n");
        !written) {
        return fail(fmt::format("Write error: {}", written.error()));
    }
    return {};
}

std::optional<LauncherUpdate> take_launcher_update(const fs::path& data_dir) {
    const fs::path path = data_dir / LAUNCHER_UPDATED_FILE_NAME;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    auto update = read_record(path);
    fs::remove(path, ec);
    return update;
}

}  // namespace zel::config
