// The launcher's own installation: one copy of its executable at a fixed place
// in the data directory, and the application bundle through which the user
// starts it. Runs on the workflow's thread before any network request; no
// failure here stops the launcher, every one comes back as a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ascii.h"
#include "common/assets.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/config.h"
#include "launcher_install/launcher_install.h"
#include "launcher_install/texts.h"
#include "platform/env.h"
#include "platform/platform.h"

namespace zel::launcher_install {

namespace {

constexpr std::string_view BUNDLE_IDENTIFIER = "org.kestralvine.zel-client";

spdlog::logger& logger() {
    return log::target(log::INSTALLER);
}

std::string_view logo_png() {
    return {reinterpret_cast<const char*>(assets::LOGO_PNG.data()), assets::LOGO_PNG.size()};
}

std::string bundle_name() {
    return std::string(config::APP_NAME) + ".app";
}

std::string info_plist() {
    const std::string name(config::APP_NAME);
    const std::string version(config::LAUNCHER_VERSION);
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
        "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n";
    auto pair = [&text](std::string_view key, std::string_view value) {
        text += fmt::format("    <key>{}</key>\n    <string>{}</string>\n", key, value);
    };
    pair("CFBundleName", name);
    pair("CFBundleDisplayName", name);
    pair("CFBundleIdentifier", BUNDLE_IDENTIFIER);
    pair("CFBundleVersion", version);
    pair("CFBundleShortVersionString", version);
    pair("CFBundleExecutable", name);
    pair("CFBundleIconFile", "icon");
    pair("CFBundlePackageType", "APPL");
    pair("LSMinimumSystemVersion", "10.15");
    text += "    <key>NSHighResolutionCapable</key>\n    <true/>\n";
    text += "</dict>\n</plist>";
    return text;
}

// Creates or truncates `path` (mode 0o666 before the umask) and fills it.
Status write_new_file(const fs::path& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    if (auto written = write_all(fd.get(), data); !written) {
        return written;
    }
    if (fd.close() != 0) {
        return fail(os_error(errno));
    }
    return {};
}

// An installation managed by a system installer: the launcher must stay
// where that installer put it.
bool in_program_files(const fs::path& running) {
    fs::path parent = running.parent_path();
    std::string parent_text = parent.empty() ? "." : display_path(parent);
    std::string name_text = display_path(running.filename());
    return ascii_lower(parent_text).find("program files") != std::string::npos &&
           ascii_lower(name_text).find("kestralvine") != std::string::npos;
}

bool same_letters(std::string_view a, std::string_view b) {
    return ascii_lower(std::string(a)) == ascii_lower(std::string(b));
}

bool inside_app_bundle(const fs::path& running) {
    return std::ranges::any_of(
        running, [](const fs::path& step) { return display_path(step).ends_with(".app"); });
}

// Where create_app_bundle puts the bundle, found without creating anything.
// Empty when it would have no place.
fs::path existing_bundle_path(const platform::Env& env) {
    const fs::path applications_dir = env.applications_dir();
    std::error_code ec;
    if (fs::is_directory(applications_dir, ec)) {
        return applications_dir / bundle_name();
    }
    auto home = env.home_dir();
    return home ? *home / "Applications" / bundle_name() : fs::path();
}

// 0 when `path` is a directory, made now if missing; otherwise the errno
// value. Something else in its place (a file, a link) is ENOTDIR: the
// bundle is never completed through a link into some other folder.
int ensure_directory(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

bool missing(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Writes a file that is not there yet. A write cut short takes the file away
// again, so that the next run still sees it missing.
Status write_missing_file(const fs::path& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    Status written = write_all(fd.get(), data);
    if (fd.close() != 0 && written) {
        written = fail(os_error(errno));
    }
    if (!written) {
        ::unlink(path.c_str());
    }
    return written;
}

// The executable that this run's bundle leads to, when install_launcher
// makes one for the way the launcher was started.
std::optional<fs::path> bundle_executable(const fs::path& install_path, const platform::Env& env) {
    auto running = env.running_executable();
    if (!running || install_path.empty()) {
        return std::nullopt;
    }
    if (config::resolved_path(*running) == config::resolved_path(install_path)) {
        return install_path;
    }
    if (in_program_files(*running)) {
        return *running;
    }
    return std::nullopt;
}

// The installation found at `path`, to be recorded.
LauncherInstallation recorded_at(const fs::path& path, bool newly_installed) {
    return LauncherInstallation{
        .record = display_path(path), .newly_installed = newly_installed, .relaunch = {}};
}

}  // namespace

bool is_transient_location(const fs::path& running) {
    if (!running.is_absolute()) {
        return false;
    }
    const fs::path folder = running.parent_path();
    auto step = std::next(folder.begin());  // past the root
    if (step == folder.end()) {
        return false;
    }
    if (same_letters(step->native(), "Volumes") && std::next(step) != folder.end()) {
        return true;  // "/Volumes/<volume>/..."
    }
    return std::any_of(step, folder.end(), [](const fs::path& part) {
        return same_letters(part.native(), "AppTranslocation");
    });
}

void remove_install_leftovers(const fs::path& install_path) {
    // The names of an interrupted copy_file_atomically: the prefix and six
    // characters.
    const std::string prefix = copy_temp_prefix(install_path);
    std::error_code ec;
    fs::directory_iterator entries(install_path.parent_path(), ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const std::string name = entries->path().filename().native();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; })) {
            continue;
        }
        std::error_code ignored;
        if (entries->is_regular_file(ignored) && !entries->is_symlink(ignored)) {
            fs::remove(entries->path(), ignored);
        }
    }
}

Status create_app_bundle(const fs::path& executable, const platform::Env& env) {
    const fs::path applications_dir = env.applications_dir();
    fs::path bundle;
    std::error_code ec;
    fs::create_directories(applications_dir, ec);
    if (!ec) {
        bundle = applications_dir / bundle_name();
    } else {
        auto home = env.home_dir();
        if (!home) {
            return fail(std::string(config::NO_HOME_DIR));
        }
        bundle = *home / "Applications" / bundle_name();
    }

    // The bundle's existence is its only marker: whatever is there, even an
    // empty directory or a dangling link, is the user's and stays as it is.
    struct stat existing;
    if (::lstat(bundle.c_str(), &existing) == 0) {
        return {};
    }

    const fs::path contents = bundle / "Contents";
    const fs::path macos = contents / "MacOS";
    const fs::path resources = contents / "Resources";
    fs::create_directories(macos, ec);
    if (ec) {
        return fail(fmt::format(texts::CANNOT_CREATE_MACOS_DIR, os_error(ec)));
    }
    fs::create_directories(resources, ec);
    if (ec) {
        return fail(fmt::format(texts::CANNOT_CREATE_RESOURCES_DIR, os_error(ec)));
    }
    if (auto written = write_new_file(contents / "Info.plist", info_plist()); !written) {
        return fail(fmt::format(texts::CANNOT_WRITE_INFO_PLIST, written.error()));
    }
    const fs::path link = macos / std::string(config::APP_NAME);
    if (::symlink(executable.c_str(), link.c_str()) != 0) {
        return fail(fmt::format(texts::CANNOT_CREATE_BUNDLE_LINK, os_error(errno)));
    }
    if (auto written = write_new_file(resources / "icon.png", logo_png()); !written) {
        return fail(fmt::format(texts::CANNOT_WRITE_ICON, written.error()));
    }
    logger().info(texts::CREATED_APP_BUNDLE, display_path(bundle));
    return {};
}

Status repair_app_bundle(const fs::path& executable, const platform::Env& env) {
    const fs::path bundle = existing_bundle_path(env);
    struct stat st;
    // A missing bundle is create_app_bundle's to make; a file or a link in
    // its place is not ours to complete.
    if (bundle.empty() || ::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return {};
    }
    const fs::path contents = bundle / "Contents";
    const fs::path macos = contents / "MacOS";
    const fs::path resources = contents / "Resources";
    const std::string executable_link = "Contents/MacOS/" + std::string(config::APP_NAME);

    // Only what is missing is added: a part that is there, whatever it
    // holds, stays as it is. Every part is tried; the first failure is kept.
    std::vector<std::string> added;
    std::optional<std::string> failure;
    auto note_failure = [&failure](std::string message) {
        if (!failure) {
            failure = std::move(message);
        }
    };
    const int contents_err = ensure_directory(contents);
    if (contents_err == 0 && missing(contents / "Info.plist")) {
        if (auto written = write_missing_file(contents / "Info.plist", info_plist()); !written) {
            note_failure(fmt::format(texts::CANNOT_WRITE_INFO_PLIST, written.error()));
        } else {
            added.emplace_back("Contents/Info.plist");
        }
    }
    const fs::path link = macos / std::string(config::APP_NAME);
    if (int err = contents_err ? contents_err : ensure_directory(macos)) {
        note_failure(fmt::format(texts::CANNOT_CREATE_MACOS_DIR, os_error(err)));
    } else if (missing(link)) {
        if (::symlink(executable.c_str(), link.c_str()) == 0) {
            added.push_back(executable_link);
        } else {
            note_failure(fmt::format(texts::CANNOT_CREATE_BUNDLE_LINK, os_error(errno)));
        }
    }
    if (int err = contents_err ? contents_err : ensure_directory(resources)) {
        note_failure(fmt::format(texts::CANNOT_CREATE_RESOURCES_DIR, os_error(err)));
    } else if (missing(resources / "icon.png")) {
        if (auto written = write_missing_file(resources / "icon.png", logo_png()); !written) {
            note_failure(fmt::format(texts::CANNOT_WRITE_ICON, written.error()));
        } else {
            added.emplace_back("Contents/Resources/icon.png");
        }
    }
    if (!added.empty()) {
        logger().info(texts::REPAIRED_APP_BUNDLE, display_path(bundle), fmt::join(added, ", "));
    }
    if (failure) {
        return fail(std::move(*failure));
    }
    return {};
}

Status repair_launcher_bundle(const fs::path& install_path, const platform::Env& env) {
    auto executable = bundle_executable(install_path, env);
    if (!executable) {
        return {};
    }
    return repair_app_bundle(*executable, env);
}

namespace {

// Copies the running launcher to its install location and makes the bundle;
// the installed copy must then replace this process.
Result<LauncherInstallation> install_copy(const fs::path& running, const fs::path& install_path,
                                          const platform::Env& env) {
    const fs::path install_dir = install_path.parent_path();
    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec) {
        return fail(
            fmt::format(texts::CANNOT_CREATE_INSTALL_DIR, display_path(install_dir), os_error(ec)));
    }
    // A launcher that cannot be marked executable is still better than none,
    // so the mode is best effort.
    if (auto copied = copy_file_atomically(running, install_path, 0755); !copied) {
        return fail(
            fmt::format(texts::CANNOT_COPY_LAUNCHER, display_path(install_path), copied.error()));
    }
    logger().info(texts::INSTALLED_LAUNCHER, display_path(install_path));
    (void)create_app_bundle(install_path, env);
    // The installed copy starts the whole run again.
    LauncherInstallation installation = recorded_at(install_path, true);
    installation.relaunch = install_path;
    return installation;
}

}  // namespace

Result<LauncherInstallation> install_launcher(const config::LocalState& state,
                                              const fs::path& install_path,
                                              const platform::Env& env) {
    auto running_exe = env.running_executable();
    if (!running_exe) {
        return fail(
            fmt::format(texts::CANNOT_DETERMINE_CURRENT_EXE, os_error(running_exe.error())));
    }
    const fs::path& running = *running_exe;

    // Started from the install location itself, or through the bundle's link
    // to it.
    if (config::resolved_path(running) == config::resolved_path(install_path)) {
        (void)create_app_bundle(install_path, env);
        if (state.installed != true) {
            return recorded_at(install_path, true);
        }
        return LauncherInstallation{};
    }

    // A translocated copy or a disk image is read-only and soon gone: it is
    // installed like a download, whatever folder or bundle it sits in.
    if (is_transient_location(running)) {
        return install_copy(running, install_path, env);
    }

    if (in_program_files(running)) {
        (void)create_app_bundle(running, env);
        return recorded_at(running, true);
    }

    // Some other bundle carries this executable; it is not ours to move.
    if (inside_app_bundle(running)) {
        return recorded_at(running, false);
    }

    return install_copy(running, install_path, env);
}

}  // namespace zel::launcher_install
