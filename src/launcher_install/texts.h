// Everything the launcher's own installation says: fmt templates of its
// errors and its log lines. Changing one changes what the user reads.
#pragma once

#include <string_view>

namespace zel::launcher_install::texts {

// Errors.
inline constexpr std::string_view CANNOT_DETERMINE_CURRENT_EXE = "Cannot determine current exe: {}";
inline constexpr std::string_view CANNOT_CREATE_INSTALL_DIR = "Cannot create install dir {}: {}";
inline constexpr std::string_view CANNOT_COPY_LAUNCHER = "Cannot copy launcher to {}: {}";
inline constexpr std::string_view CANNOT_CREATE_MACOS_DIR = "Cannot create .app MacOS dir: {}";
inline constexpr std::string_view CANNOT_CREATE_RESOURCES_DIR =
    "Cannot create .app Resources dir: {}";
inline constexpr std::string_view CANNOT_WRITE_INFO_PLIST = "Cannot write Info.plist: {}";
inline constexpr std::string_view CANNOT_CREATE_BUNDLE_LINK =
    "Cannot create symlink in .app bundle: {}";
inline constexpr std::string_view CANNOT_WRITE_ICON = "Cannot write icon: {}";

// Log lines.
inline constexpr std::string_view INSTALLED_LAUNCHER = "Installed launcher to {}";
inline constexpr std::string_view CREATED_APP_BUNDLE = "Created macOS app bundle: {}";
inline constexpr std::string_view REPAIRED_APP_BUNDLE = "Repaired macOS app bundle {}: restored {}";

}  // namespace zel::launcher_install::texts
