// What the background releases say in the logs: "launcher.log" for the
// start that launches first or swaps a ready release in, "background.log"
// for the background phase. fmt templates.
#pragma once

#include <string_view>

namespace zel::workflow::texts {

// In "launcher.log".
inline constexpr std::string_view BACKGROUND_PHASE_HOLDS_LOCK =
    "A background download is running: starting the installed version at once";
// Placeholders: the release's version, then the number of pending components.
inline constexpr std::string_view DOWNLOADS_AFTER_LAUNCH =
    "Update to {} ({} components) downloads in the background after the launch";
inline constexpr std::string_view CANNOT_START_BACKGROUND_PHASE =
    "Cannot start the background download of {}: {}; the next start offers it again";
// Placeholders: the release's version, the process id, then the path of that process's executable.
inline constexpr std::string_view READY_RELEASE_WAITS =
    "Update to {} is downloaded and waits for the next start: process {} runs {}";
// Placeholders: the version, the number of stages, then the milliseconds from the start of the
// swap to after the ready release is discarded.
inline constexpr std::string_view READY_RELEASE_SWAPPED =
    "Swapped in {}, downloaded in the background ({} components, {} ms)";
// Logged when the swap rolled back: the ready release is discarded, so it is not tried again.
inline constexpr std::string_view READY_RELEASE_ROLLED_BACK =
    "Cannot swap in {}: {}; the installed release stays";
// Logged when the swap did not roll back: the record stays, and the next start continues the swap.
inline constexpr std::string_view READY_RELEASE_NOT_COMPLETED =
    "Cannot complete the swap of {}: {}; the next start tries again";
inline constexpr std::string_view READY_RELEASE_UNREADABLE =
    "The downloaded update to {} cannot be read: it is not swapped in";
// The placeholder is the path of the ready directory.
inline constexpr std::string_view REMOVED_UNRECORDED_STAGES =
    "Removed {} left by an interrupted background download";

// In "background.log".
inline constexpr std::string_view BACKGROUND_PHASE_STARTED = "Background download started";
inline constexpr std::string_view BACKGROUND_PHASE_ENDED = "Background download ended";
inline constexpr std::string_view BACKGROUND_PHASE_RUNS_ALREADY =
    "Another background download is running: this one ends";
inline constexpr std::string_view BACKGROUND_PHASE_FAILED = "Background download failed: {}";
inline constexpr std::string_view BACKGROUND_CANNOT_FETCH = "Cannot fetch version.json: {}";
inline constexpr std::string_view NO_BACKGROUND_RELEASE =
    "Nothing to download in the background for {}";
inline constexpr std::string_view BACKGROUND_DOWNLOAD_STARTED =
    "Downloading {} in the background: {} components";
inline constexpr std::string_view BACKGROUND_COMPONENT_STAGED = "Staged {} ({}/{})";
// Placeholders: the version, then a component's display name or the file name of the release
// record, then the error.
inline constexpr std::string_view BACKGROUND_DOWNLOAD_FAILED =
    "Background download of {} stopped at {}: {}";
// The placeholder is the component's id.
inline constexpr std::string_view BACKGROUND_DOWNLOAD_THROUGH_LINK =
    "Invalid download file name \"{}\": passes through a symbolic link";
inline constexpr std::string_view READY_RELEASE_RECORDED =
    "Update to {} is ready: it is swapped in at the next start";
inline constexpr std::string_view READY_RELEASE_ALREADY =
    "Update to {} is ready already: it is swapped in at the next start";
// Logged by the background phase, which then ends without fetching anything.
inline constexpr std::string_view READY_RELEASE_SWAP_PENDING =
    "The swap of {} was cut off: the next start completes it";

}  // namespace zel::workflow::texts
