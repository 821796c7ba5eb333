// Putting things in place on disk: downloaded components (unpacked archives or
// single files) and the launcher's own installation with its application
// bundle. All operations block on the file system; the workflow runs the
// component operations off its own thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/local_state.h"

namespace zel::installer {

namespace fs = std::filesystem;

// Replaces the whole destination directory root / relative by the archive's
// contents (ZIP, or gzip-compressed tar by the lower-cased suffix ".zip",
// ".tar.gz", ".tgz"). `root` is trusted (the data directory); no step of
// `relative` is followed if it is a symbolic link: a link on the way is
// refused ("Invalid destination \"{}\": passes through a symbolic link"), a
// link at the destination itself is removed and replaced, and removing the
// old tree never follows one. A ZIP is read, checked and weighed against the
// free space before the old destination is removed.
[[nodiscard]] Status install_archive(const fs::path& archive, const fs::path& root,
                                     const fs::path& relative);
// The same with the destination's parent as the trusted root.
[[nodiscard]] Status install_archive(const fs::path& archive, const fs::path& destination);

// Copies one file (contents and permission bits) to root / relative, with
// the same rules for symbolic links as install_archive.
[[nodiscard]] Status install_file(const fs::path& source, const fs::path& root,
                                  const fs::path& relative);
[[nodiscard]] Status install_file(const fs::path& source, const fs::path& destination);

// Rebuilds the destination root / relative from what is installed there and
// the delta package `delta` (see delta.h) in the staging area, and swaps the
// rebuilt tree (or file) in only after every entry was checked against the
// delta's list. On any failure the staging is thrown away and the installed
// destination stays as it was, so the caller can fall back to the full
// component. Links on the way are refused as for install_archive.
[[nodiscard]] Status install_delta_tree(const fs::path& delta, const fs::path& root,
                                        const fs::path& relative);
[[nodiscard]] Status install_delta_file(const fs::path& delta, const fs::path& root,
                                        const fs::path& relative);

// Resolves what a killed installation left in the staging area below `root`
// (the data directory): a destination set aside whose replacement never
// arrived is put back; everything else there is removed. Call before any
// installation, with the install lock held. Yields one line per leftover
// for the log. Never fails: what cannot be resolved stays for the next run.
std::vector<std::string> recover_interrupted_installs(const fs::path& root);

// Sets mode 0o755 on every regular file below `directory` that starts with an
// executable signature (Mach-O, ELF, "#!"). Never fails; links are not followed.
void mark_executables(const fs::path& directory);

// Copies the running launcher to its install location, creates the
// application bundle, records the installation in `state` and relaunches from
// the install location. Yields true when this call has just recorded the
// installation. Does not return when the relaunch succeeds.
[[nodiscard]] Result<bool> install_launcher(config::LocalState& state);

// Removes the temporary copies that an installation cut off by a kill left
// beside `install_path` (".<name>.XXXXXX"). Nothing else is touched;
// failures are ignored.
// REQUIRES: the caller holds the install lock, so no copy is under way.
void remove_install_leftovers(const fs::path& install_path);

// Everything install_launcher takes from the system, so that tests can run it
// against temporary directories without touching the machine's own folders.
struct LauncherInstallContext {
    // The running executable as the system reports it, or the errno value.
    std::expected<fs::path, int> running_exe;
    fs::path install_path;
    fs::path applications_dir = "/Applications";
    // Empty when unknown: the installation is then not saved.
    fs::path state_file;
    // Replaces the process by the given program; returns only on failure,
    // with the errno value.
    std::function<int(const fs::path&)> replace_process;
};

[[nodiscard]] Result<bool> install_launcher(config::LocalState& state,
                                            const LauncherInstallContext& context);

// The bundle "<APP_NAME>.app" in "/Applications", or in the home directory's
// "Applications" when "/Applications" cannot be created. An existing bundle
// is left untouched.
[[nodiscard]] Status create_app_bundle(const fs::path& executable);

// The same with another folder in place of "/Applications".
[[nodiscard]] Status create_app_bundle_in(const fs::path& executable,
                                          const fs::path& applications_dir);

// Gives the bundle that install_launcher keeps for this run (started from
// the install location or from a system installer's folder) the parts it
// lacks: Info.plist, the link to the executable, the icon. What is there is
// never changed, a missing bundle is not made and nothing is written through
// a link. Logs what was added at information level; fails with the first
// part that could not be added, after trying the others.
// REQUIRES: the install lock is held and the run is online (the update
// server answered), since offline the bundle is kept as it is.
[[nodiscard]] Status repair_launcher_bundle();
[[nodiscard]] Status repair_launcher_bundle(const LauncherInstallContext& context);

// The missing parts of the bundle in `applications_dir` (or the home
// directory's "Applications" when that folder is not there), the link
// pointing to `executable`.
[[nodiscard]] Status repair_app_bundle_in(const fs::path& executable,
                                          const fs::path& applications_dir);

}  // namespace zel::installer
