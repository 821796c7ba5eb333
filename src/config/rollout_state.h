// What phased rollouts keep in the data directory, each in a file of its own
// beside "state.json" (whose format stays as it is): the installation's
// random id, which puts it in a bucket for every release, and the release
// whose update it has started, which it completes whatever the rollout says
// later once part of it is installed, so that an interrupted update never
// leaves a mix of two releases.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zel::config {

// Both are among LAUNCHER_ENTRIES, with the temporary files of their writes.
inline constexpr std::string_view INSTALLATION_ID_FILE_NAME = "installation-id";
inline constexpr std::string_view UPDATE_STARTED_FILE_NAME = "update-started.json";

// 128 random bits. Never sent anywhere and never logged.
using InstallationId = std::array<std::uint8_t, 16>;

struct KeptInstallationId {
    InstallationId id{};
    // Why the id could not be kept in its file; the id is then derived from
    // the data directory's path, so it stays the same from start to start.
    std::optional<std::string> not_kept;
};

// The id in `data_dir`'s file (32 hexadecimal digits and a newline). A
// missing or unreadable file gets a new random id, written at once; that only
// moves the installation to other buckets.
// REQUIRES: the install lock is held, so that two launchers starting at the
// same moment do not make two ids.
KeptInstallationId load_installation_id(const std::filesystem::path& data_dir);

// One component installation an update brings: its id and the digest it is
// installed from.
struct ComponentDigest {
    std::string id;
    std::string sha256;
    bool operator==(const ComponentDigest&) const = default;
};

// The update this installation has started ("update-started.json").
struct StartedUpdate {
    std::string version;
    // The installations whose presence in the state shows that the update has
    // changed what is installed ("components"). None in a record written by a
    // launcher that kept only the version, or whose list cannot be read: such
    // a record counts as started until the state holds its version.
    std::optional<std::vector<ComponentDigest>> components;
    bool operator==(const StartedUpdate&) const = default;
};

// The update this installation has started, as last recorded; nothing when
// none is recorded or the file has no readable "version". Keys it does not
// know are passed over, as the launchers before "components" pass that one.
std::optional<StartedUpdate> read_update_started(const std::filesystem::path& data_dir);

// Records, before the first component is touched, that `update` has
// started; without components, only the version is written. Errors read
// "Write error: …".
[[nodiscard]] Status record_update_started(const std::filesystem::path& data_dir,
                                           const StartedUpdate& update);

// Forgets the started update once the state records it as finished. Best
// effort: a record left behind names the version "state.json" holds, which
// counts as finished.
void clear_update_started(const std::filesystem::path& data_dir);

// Removes the temporary files that writes of the two files cut off by a kill
// left behind.
// REQUIRES: the install lock is held.
void remove_rollout_leftovers(const std::filesystem::path& data_dir);

}  // namespace zel::config
