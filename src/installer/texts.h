// Everything a component installation says: fmt templates of its errors,
// which reach the user inside "Failed to install {}: {}", and the log lines
// of the recovery. Changing one changes what the user reads.
#pragma once

#include <string_view>

namespace zel::installer::texts {

// Errors.
inline constexpr std::string_view CANNOT_CREATE = "Cannot create {}: {}";
inline constexpr std::string_view CANNOT_CREATE_DIR = "Cannot create dir {}: {}";
inline constexpr std::string_view CANNOT_REMOVE = "Cannot remove {}: {}";
inline constexpr std::string_view CANNOT_OPEN = "Cannot open {}: {}";
inline constexpr std::string_view CANNOT_COPY = "Cannot copy {} to {}: {}";
inline constexpr std::string_view CANNOT_EXTRACT_TAR_GZ = "Cannot extract tar.gz: {}";
inline constexpr std::string_view UNKNOWN_ARCHIVE_FORMAT = "Unknown archive format: {}";
inline constexpr std::string_view DESTINATION_THROUGH_LINK =
    "Invalid destination \"{}\": passes through a symbolic link";

// A release staged for a later start (ready_release.cpp).
inline constexpr std::string_view CANNOT_OPEN_STAGE = "Cannot open the staged {}: {}";
inline constexpr std::string_view CANNOT_PUT_BACK = "Cannot put back {}: {}";

// The recovery of an interrupted installation, for the log.
inline constexpr std::string_view REMOVED = "Removed {}";
inline constexpr std::string_view RESTORED = "Restored {} after an interrupted installation";
inline constexpr std::string_view REMOVED_LEFTOVER =
    "Removed {} left by an interrupted installation";
inline constexpr std::string_view CANNOT_RESTORE =
    "Cannot restore {} from {} after an interrupted installation: {}; kept to try again at the "
    "next start";

}  // namespace zel::installer::texts
