// The launcher's own installation: one copy of its executable at a fixed
// place in the data directory, and the application bundle through which the
// user starts it. Blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/local_state.h"
#include "platform/env.h"

namespace zel::launcher_install {

namespace fs = std::filesystem;

// What the launcher's installation found for this run. The workflow records
// it in the local state and saves that before it relaunches, so that the
// installed copy starts with the installation on record.
struct LauncherInstallation {
    // The "install_path" to record with "installed": true, or nothing when
    // the state has the installation already.
    std::optional<std::string> record;
    // True when this run has just installed the launcher or found it at its
    // place without a record.
    bool newly_installed = false;
    // The installed copy that must replace this process once the record is
    // saved: set when the launcher was copied there now.
    std::optional<fs::path> relaunch;
};

// True for a path the launcher must neither stay at nor record nor update
// itself in: below a folder named "AppTranslocation" (where macOS runs a
// quarantined download from a random read-only copy) or on a mounted volume
// ("/Volumes/...", such as the disk image it came on). Letters compare
// ignoring ASCII case, as the Mac's default file system does.
[[nodiscard]] bool is_transient_location(const fs::path& running);

// Copies the running launcher (env.running_executable()) to `install_path`
// unless it runs from there already, from a system installer's folder or
// from inside another bundle (never when the path is transient, see above),
// and creates the application bundle. Saves
// nothing and starts nothing: see LauncherInstallation. On an error (see
// launcher_install/texts.h) the installation is as it was.
[[nodiscard]] Result<LauncherInstallation> install_launcher(const config::LocalState& state,
                                                            const fs::path& install_path,
                                                            const platform::Env& env);

// Removes the temporary copies that an installation cut off by a kill left
// beside `install_path` (".<name>.XXXXXX"). Nothing else is touched;
// failures are ignored.
// REQUIRES: the caller holds the install lock, so no copy is under way.
void remove_install_leftovers(const fs::path& install_path);

// The bundle "<APP_NAME>.app" in env.applications_dir(), or in the home
// directory's "Applications" when that folder cannot be created, its link
// pointing to `executable`. An existing bundle is left untouched.
[[nodiscard]] Status create_app_bundle(const fs::path& executable, const platform::Env& env);

// Gives the bundle that install_launcher keeps for this run (started from
// `install_path` or from a system installer's folder) the parts it lacks:
// Info.plist, the link to the executable, the icon. What is there is never
// changed, a missing bundle is not made and nothing is written through a
// link. Logs what was added at information level; fails with the first part
// that could not be added, after trying the others.
// REQUIRES: the install lock is held and the run is online (the update
// server answered), since offline the bundle is kept as it is.
[[nodiscard]] Status repair_launcher_bundle(const fs::path& install_path, const platform::Env& env);

// The missing parts of the bundle in env.applications_dir() (or the home
// directory's "Applications" when that folder is not there), the link
// pointing to `executable`.
[[nodiscard]] Status repair_app_bundle(const fs::path& executable, const platform::Env& env);

}  // namespace zel::launcher_install
