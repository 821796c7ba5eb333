// Where everything lives on disk and where the update server is. Only finding
// the data directory asks the Env (for the home folder) and can fail; every
// other path is a plain function of that directory, every URL of the update
// base URL a run settled on once. Nothing is cached or created on disk; all
// operations are safe to call from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/env.h"

namespace zel::config {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_NAME = "KESTRALVINE ZEL Client";
inline constexpr std::string_view PLATFORM_KEY = "mac-x64";
inline constexpr std::string_view LAUNCHER_VERSION = "2026.0.8";
inline constexpr std::string_view DATA_DIR_NAME = ".kestralvine-zel-client";
// "https://" + the vendor host chosen at build time + the fixed path; no trailing "/".
extern const std::string_view DEFAULT_UPDATE_BASE_URL;

inline constexpr std::string_view NO_HOME_DIR = "Cannot determine home directory";

// What the launcher itself keeps directly in the data directory. No component
// may be installed at or below one of these names: the installer replaces a
// destination whole, so "bin" would replace the launcher and "temp" the
// download being installed. Compared as a case-insensitive macOS volume
// compares names (case folded, canonically decomposed, HFS+'s ignored
// characters left out), so no spelling reaches one of them there. Entries are
// ASCII. An entry ending in "*" stands for every name that begins with the
// text before it.
inline constexpr std::array<std::string_view, 18> LAUNCHER_ENTRIES = {
    "bin",
    "temp",
    "state.json",
    "state.json.tmp-*",
    "launcher.log",
    "launcher.lock",
    ".install-staging",
    "accepted-manifests.json*",
    "launcher.lock.pid*",
    "installation-id*",
    "update-started.json*",
    "launcher-digest.json*",
    "launcher-updated.json*",
    ".installed-files",
    "ready-release.json*",
    ".ready-release",
    "background.log",
    "background.lock",
};

// The installer's records of the files it put in place, one per destination
// (see installer/installed_files.h); one of LAUNCHER_ENTRIES.
inline constexpr std::string_view INSTALLED_FILES_DIR_NAME = ".installed-files";

// Where installations are prepared before they replace their destination,
// directly in the data directory (so on its file system); one of
// LAUNCHER_ENTRIES.
inline constexpr std::string_view STAGING_DIR_NAME = ".install-staging";

// A release downloaded after the launch and staged for the next start: its
// stages (moved out of the staging area whole), the record that makes them a
// release, the background phase's own log and the lock it holds while it
// runs; all of LAUNCHER_ENTRIES.
inline constexpr std::string_view READY_DIR_NAME = ".ready-release";
inline constexpr std::string_view READY_RELEASE_FILE_NAME = "ready-release.json";
inline constexpr std::string_view BACKGROUND_LOG_FILE_NAME = "background.log";
inline constexpr std::string_view BACKGROUND_LOCK_FILE_NAME = "background.lock";

// True when `name`, one step directly below the data directory, is one of
// LAUNCHER_ENTRIES.
[[nodiscard]] bool is_launcher_entry(std::string_view name);

// `name` as a case-insensitive macOS volume (APFS or HFS+) compares it, as far
// as ASCII is concerned: ASCII in lower case, the characters that fold onto
// ASCII replaced by it, the ones HFS+ ignores left out. Everything else is kept
// as it is, and so never equals an ASCII name.
[[nodiscard]] std::string folded_name(std::string_view name);

// The Env's home folder: for the real system HOME when set and not empty,
// else the user database's home directory.
[[nodiscard]] Result<fs::path> home_dir(const platform::Env& env);

// The per-user data directory below the Env's home folder: the one place
// where a run learns it has no home directory (NO_HOME_DIR).
[[nodiscard]] Result<fs::path> data_dir(const platform::Env& env);

// Below the data directory `data`, which data_dir found.
[[nodiscard]] fs::path temp_dir(const fs::path& data);
[[nodiscard]] fs::path state_file_path(const fs::path& data);
[[nodiscard]] fs::path log_file_path(const fs::path& data);
// The install lock's file (see LAUNCHER_ENTRIES).
[[nodiscard]] fs::path lock_file_path(const fs::path& data);
[[nodiscard]] fs::path launcher_download_path(const fs::path& data);
[[nodiscard]] fs::path installed_launcher_path(const fs::path& data);
[[nodiscard]] fs::path app_executable_path(const fs::path& data);
[[nodiscard]] fs::path java_executable_path(const fs::path& data);
[[nodiscard]] fs::path backend_jar_path(const fs::path& data);
[[nodiscard]] fs::path ui_dir(const fs::path& data);

// ".tar.gz" when the URL ends so (case-sensitive), else everything from the
// last "." to the end, else "".
std::string download_extension(std::string_view url);

// temp_dir / (id + download_extension(url)); rejects an id with "/" or a
// control character and a name with a ".." step or a control character, so
// the file always lies below temp_dir and every system call sees the whole name.
[[nodiscard]] Result<fs::path> component_download_path(std::string_view id, std::string_view url,
                                                       const fs::path& data);

// The rules of the two operations below on their own, without a data
// directory: for tools that prepare what the launcher will accept.
[[nodiscard]] Status check_download_name(std::string_view id, std::string_view url);
[[nodiscard]] Status check_destination(std::string_view destination);

// data_dir / destination; rejects what would not lie strictly below the data
// directory (absolute, a ".." step, empty or only "." steps), a control
// character, and what starts with one of LAUNCHER_ENTRIES. Symbolic links on
// disk are the installer's to refuse: this looks at the text only.
[[nodiscard]] Result<fs::path> component_destination(std::string_view destination,
                                                     const fs::path& data);

// The environment variable that names another update server.
inline constexpr std::string_view UPDATE_URL_VARIABLE = "ZEL_UPDATE_URL";

// The update base URL for `configured`, the value of UPDATE_URL_VARIABLE when
// it is set: that value without trailing "/" when it is valid UTF-8 and not
// empty then, else DEFAULT_UPDATE_BASE_URL.
std::string update_base_url(std::optional<std::string_view> configured);
std::string version_manifest_url(std::string_view base);
std::string launcher_manifest_url(std::string_view base);
// The URL unchanged when it begins with "http", else base + "/" + url.
std::string resolve_download_url(std::string_view url, std::string_view base);

// Keeps, per manifest, the "published" time of the newest signed manifest this
// installation accepted, so that an older one cannot be replayed.
inline constexpr std::string_view ACCEPTED_MANIFESTS_FILE_NAME = "accepted-manifests.json";
[[nodiscard]] fs::path accepted_manifests_path(const fs::path& data);

// The running launcher's digest with what identifies the file it was taken
// of, so that an unchanged executable is not hashed at every start.
[[nodiscard]] fs::path launcher_digest_path(const fs::path& data);

// Canonical absolute form with symbolic links resolved, or the path unchanged
// when that cannot be computed.
fs::path resolved_path(const fs::path& path);

}  // namespace zel::config
