// Everything the workflow says: the status lines and errors the window shows,
// and its log entries. fmt templates; changing one changes what the user reads.
#pragma once

#include <string_view>

namespace zel::workflow::texts {

// Status lines.
inline constexpr std::string_view PREPARING = "Preparing...";
inline constexpr std::string_view CHECKING_LAUNCHER_UPDATES = "Checking for launcher updates...";
inline constexpr std::string_view CHECKING_UPDATES = "Checking for updates...";
inline constexpr std::string_view UPDATING_LAUNCHER = "Updating launcher...";
inline constexpr std::string_view APPLYING_LAUNCHER_UPDATE = "Applying launcher update...";
inline constexpr std::string_view DOWNLOADING = "Downloading {} ({}/{})...";
inline constexpr std::string_view INSTALLING = "Installing {}...";
inline constexpr std::string_view ALL_UP_TO_DATE = "All components up to date.";
inline constexpr std::string_view OFFLINE_MODE = "Offline mode \u2014 launching cached version...";
inline constexpr std::string_view STARTING_APPLICATION = "Starting application...";

// What the line under the bar names while the launcher itself downloads.
inline constexpr std::string_view LAUNCHER_LABEL = "Launcher";

// Errors shown in the window.
inline constexpr std::string_view FAILED_TO_DOWNLOAD = "Failed to download {}: {}";
inline constexpr std::string_view FAILED_TO_INSTALL = "Failed to install {}: {}";
inline constexpr std::string_view NO_COMPONENTS = "No components available for this platform.";
inline constexpr std::string_view FIRST_INSTALL_NEEDS_INTERNET =
    "Internet connection required for first install.";
inline constexpr std::string_view FAILED_TO_START = "Failed to start application: {}";

// Errors of a step, inside the texts above.
inline constexpr std::string_view DOWNLOAD_NAME_THROUGH_LINK =
    "Invalid download file name \"{}\": passes through a symbolic link";
inline constexpr std::string_view CANNOT_CREATE_DIRECTORY = "Cannot create directory {}: {}";
inline constexpr std::string_view RE_EXEC_FAILED = "Re-exec failed: {}";

// Log entries.
inline constexpr std::string_view CANNOT_SAVE_STATE = "Cannot save state: {}";
inline constexpr std::string_view CANNOT_CHECK_LAUNCHER_UPDATES =
    "Cannot check launcher updates: {}";
inline constexpr std::string_view LAUNCHER_DOWNLOAD_FAILED = "Launcher download failed: {}";
inline constexpr std::string_view LAUNCHER_SELF_UPDATE_FAILED = "Launcher self-update failed: {}";
inline constexpr std::string_view PLATFORM_NOT_FOUND = "Platform {} not found in version.json";
inline constexpr std::string_view INSTALLING_AGAIN = "Installing {} again: {} is missing";
inline constexpr std::string_view DELTA_FAILED =
    "Delta update of {} failed, downloading the full component: {}";
inline constexpr std::string_view DELTA_TOO_LARGE =
    "Not using the delta of {}: {} bytes is over {} % of the full download of {} bytes";
inline constexpr std::string_view DELTA_UPDATED =
    "Updated {} from a delta: {} bytes downloaded instead of {}, {} saved";
// A display name, the manifest's version installed before, for a component
// whose update downloads the whole of it.
inline constexpr std::string_view NO_DELTA =
    "The manifest offers no delta of {} from the installed version {}; its update downloads the "
    "full component";
// A display name (or LAUNCHER_LABEL), the bytes of the file and the seconds
// the download took.
inline constexpr std::string_view DOWNLOADED = "Downloaded {}: {} bytes in {:.1f} s";
inline constexpr std::string_view STREAMED_TREE_UNUSABLE =
    "Unpacking {} as it downloaded gave no usable tree ({}); unpacking the complete file";
inline constexpr std::string_view CANNOT_STREAM =
    "{} is unpacked after its download: cannot stage it while it downloads ({})";
inline constexpr std::string_view DELTA_DOWNLOADED =
    "Downloaded the delta of {}: {} bytes in {:.1f} s";
// A display name and the manifest's version, once committed and recorded.
inline constexpr std::string_view INSTALLED = "Installed {} version {}";
// Logged by the restarted launcher: the version it was, the version it is,
// and the digest of its executable as the previous process put it in place.
inline constexpr std::string_view LAUNCHER_UPDATED = "Launcher updated from {} to {} (SHA-256 {})";
inline constexpr std::string_view LAUNCHER_INSTALLATION_FAILED =
    "Installation failed (non-fatal): {}";
inline constexpr std::string_view INSTALL_LOCK_FAILED =
    "Cannot take the install lock, so nothing is installed or updated in this run: {}";
inline constexpr std::string_view SHORTCUTS_CREATED = "Shortcuts created/verified";
inline constexpr std::string_view CANNOT_FETCH_VERSION_MANIFEST = "Cannot fetch version.json: {}";
// Inside CANNOT_FETCH_VERSION_MANIFEST when an earlier request of the run
// found the server unreachable; the client's text says why.
inline constexpr std::string_view VERSION_MANIFEST_NOT_ASKED =
    "not asked for, the update server being unreachable: {}";
// Version, the component's display name, the process's pid and executable.
inline constexpr std::string_view UPDATE_WAITS_FOR_APPLICATION =
    "Update to {} waits: {} is in use by process {} ({}); it is installed at a start after the "
    "application has ended";

// Phased rollouts: version, percent, and what this installation does.
inline constexpr std::string_view ROLLOUT_HELD_BACK =
    "Update to {} is being rolled out to {} % of installations; this one keeps {} for now";
inline constexpr std::string_view INSTALLED_VERSION_UNKNOWN = "the installed version";
inline constexpr std::string_view ROLLOUT_IN_BUCKET =
    "Update to {} is being rolled out to {} % of installations; this one takes it";
inline constexpr std::string_view ROLLOUT_STARTED =
    "Update to {} is being rolled out to {} % of installations; this one takes it to complete "
    "the update it started";
inline constexpr std::string_view ROLLOUT_NOTHING_TO_KEEP =
    "Update to {} is being rolled out to {} % of installations; this one takes it, having no "
    "complete installation to keep";
inline constexpr std::string_view ROLLOUT_CRITICAL =
    "Update to {} is critical: every installation takes it";
inline constexpr std::string_view CANNOT_RECORD_UPDATE_START =
    "Cannot record that the update to {} has started: {}";
inline constexpr std::string_view UPDATE_WAITS_FOR_RECORD =
    "Cannot record that the update to {} has started, so it waits for a later start: {}";
inline constexpr std::string_view INSTALLATION_ID_NOT_KEPT =
    "Cannot keep the installation id ({}); this run uses one derived from the data directory";

}  // namespace zel::workflow::texts
