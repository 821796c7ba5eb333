// The installation id and the record of a started update, each written
// beside and renamed over its file, so a kill leaves the previous content.
#include "config/rollout_state.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "config/local_state.h"
#include "platform/platform.h"

namespace zel::config {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits, as many bytes as the id has, and nothing else.
std::optional<InstallationId> id_from_hex(std::string_view text) {
    InstallationId id{};
    if (text.size() != 2 * id.size())
        return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        id[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return id;
}

std::string id_hex(const InstallationId& id) {
    std::string text;
    for (std::uint8_t byte : id)
        text += fmt::format("{:02x}", byte);
    return text;
}

// The same for the same data directory at every start, and different for
// another one: where no id can be kept, the buckets still do not change.
InstallationId id_derived_from(const fs::path& data_dir) {
    const std::string digest = sha256_hex("installation id of " + data_dir.native());
    return *id_from_hex(std::string_view(digest).substr(0, 32));
}

Status write_beside(const fs::path& data_dir, std::string_view name, std::string_view text) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (auto replaced = replace_file_contents(data_dir / name, text); !replaced) {
        return fail(fmt::format("Write error: {}", replaced.error()));
    }
    return {};
}

}  // namespace

KeptInstallationId load_installation_id(const fs::path& data_dir) {
    const fs::path path = data_dir / INSTALLATION_ID_FILE_NAME;
    if (auto text = read_whole_file(path)) {
        std::string_view kept = *text;
        if (kept.ends_with('\n'))
            kept.remove_suffix(1);
        if (auto id = id_from_hex(kept))
            return {*id, std::nullopt};
    }
    InstallationId id{};
    if (::getentropy(id.data(), id.size()) != 0) {
        return {id_derived_from(data_dir), fmt::format("no random numbers: {}", os_error(errno))};
    }
    if (auto written = write_beside(data_dir, INSTALLATION_ID_FILE_NAME, id_hex(id) + "\n");
        !written) {
        return {id_derived_from(data_dir), written.error()};
    }
    return {id, std::nullopt};
}

namespace {

// The "components" list: objects of an "id" and a "sha256", in order.
std::optional<std::vector<ComponentDigest>> read_component_digests(const json::Record& record) {
    auto list = record.optional_array("components");
    if (!list || *list == nullptr)
        return std::nullopt;
    std::vector<ComponentDigest> digests;
    for (const json::Json& entry : **list) {
        auto fields = json::Record::of(record.document(), entry, "started component");
        if (!fields)
            return std::nullopt;
        auto id = fields->required_string("id");
        auto sha256 = fields->required_string("sha256");
        if (!id || !sha256)
            return std::nullopt;
        digests.push_back({std::move(*id), std::move(*sha256)});
    }
    return digests;
}

}  // namespace

std::optional<StartedUpdate> read_update_started(const fs::path& data_dir) {
    auto text = read_whole_file(data_dir / UPDATE_STARTED_FILE_NAME);
    if (!text)
        return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc)
        return std::nullopt;
    auto record = json::Record::of(*doc, doc->value, "started update");
    if (!record)
        return std::nullopt;
    auto version = record->required_string("version");
    if (!version)
        return std::nullopt;
    // A list that cannot be read says nothing of what was committed: the
    // record then counts as a launcher without the list meant it.
    return StartedUpdate{std::move(*version), read_component_digests(*record)};
}

Status record_update_started(const fs::path& data_dir, const StartedUpdate& update) {
    nlohmann::ordered_json record{{"version", update.version}};
    if (update.components) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ComponentDigest& component : *update.components)
            list.push_back({{"id", component.id}, {"sha256", component.sha256}});
        record["components"] = std::move(list);
    }
    return write_beside(data_dir, UPDATE_STARTED_FILE_NAME, record.dump(2) + "\n");
}

void clear_update_started(const fs::path& data_dir) {
    std::error_code ignored;
    fs::remove(data_dir / UPDATE_STARTED_FILE_NAME, ignored);
}

void remove_rollout_leftovers(const fs::path& data_dir) {
    remove_save_leftovers(data_dir / INSTALLATION_ID_FILE_NAME);
    remove_save_leftovers(data_dir / UPDATE_STARTED_FILE_NAME);
}

}  // namespace zel::config
