// The launcher's own installation and its application bundle, run against
// temporary directories through a test Env, and the workflow's step that
// records the installation before the relaunch; the last group runs a real
// copy of the probe launcher that replaces its process for real.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assets.h"
#include "common/log.h"
#include "config/local_state.h"
#include "launcher_install/launcher_install.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "workflow/launcher_setup.h"

namespace zel::launcher_install {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The application's name is used three ways: the installed file under bin, the bundle folder (with
// ".app" added) and the executable link in Contents/MacOS. The expected Info.plist spells it out
// as literal text, so a change here must be matched there.
const std::string APP = "KESTRALVINE ZEL Client";
const std::string BUNDLE = APP + ".app";

// expect_bundle compares this byte for byte with Contents/Info.plist, including the indentation
// and the lack of a newline after the closing tag. CFBundleExecutable names the link that
// expect_bundle looks for in Contents/MacOS, and CFBundleIconFile matches
// Contents/Resources/icon.png.
constexpr std::string_view EXPECTED_INFO_PLIST = R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"
  "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleName</key>
    <string>KESTRALVINE ZEL Client</string>
    <key>CFBundleDisplayName</key>
    <string>KESTRALVINE ZEL Client</string>
    <key>CFBundleIdentifier</key>
    <string>org.kestralvine.zel-client</string>
    <key>CFBundleVersion</key>
    <string>2026.0.8</string>
    <key>CFBundleShortVersionString</key>
    <string>2026.0.8</string>
    <key>CFBundleExecutable</key>
    <string>KESTRALVINE ZEL Client</string>
    <key>CFBundleIconFile</key>
    <string>icon</string>
    <key>CFBundlePackageType</key>
    <string>APPL</string>
    <key>LSMinimumSystemVersion</key>
    <string>10.15</string>
    <key>NSHighResolutionCapable</key>
    <true/>
</dict>
</plist>)plist";

// A private machine: a home with the data directory, an applications folder,
// and a process replacement that only records what it was asked to start.
struct Sandbox {
    // Every path below is built under tmp, so each Sandbox, and each loop case that makes its own,
    // starts from an empty tree of its own.
    TempDir tmp;
    fs::path home = tmp / "home";
    // The installed launcher is data/bin/APP and the state file sits beside bin, not inside it.
    // Tests that list bin rely on this to expect only the launcher there.
    fs::path data = home / ".kestralvine-zel-client";
    fs::path install = data / "bin" / APP;
    fs::path state_file = data / "state.json";
    fs::path apps = tmp / "Applications";
    // Members are initialised in declaration order, so home is already built when this sets HOME.
    // Code that reads the environment and the test Env then agree on the home directory.
    testing::ScopedEnv home_env{"HOME", home.native()};
    testing::TestEnv machine;
    // This is a reference into the machine's own list, so it shows every replacement requested
    // through env(). It must be declared after machine so that it binds to a constructed object.
    std::vector<fs::path>& replaced = machine.replaced;

    // Only home is created. Applications, data and bin stay absent, so tests can check that they
    // are made when needed and stay missing after a failure.
    Sandbox() { fs::create_directories(home); }

    // The machine with the sandbox's folders as they are now, started from
    // `running`.
    const platform::Env& env(std::expected<fs::path, int> running = std::unexpected(ENOENT)) {
        // Each call copies the current home and apps into the machine. A test that reassigns
        // box.apps must therefore call env() afterwards, as the tests do inline. The default
        // running value is ENOENT: the running executable cannot be determined.
        machine.running = std::move(running);
        machine.home = home;
        machine.applications = apps;
        return machine;
    }

    // Follows box.apps as it is at the moment of the call, so it moves with a reassigned
    // Applications folder.
    fs::path bundle() const { return apps / BUNDLE; }

    // A stand-in for a downloaded launcher executable.
    fs::path download(const fs::path& relative, std::string_view content = "launcher build 1") {
        fs::path path = tmp / relative;
        write_file(path, content);
        // The download is left without execute bits (0600). A 0755 mode on the installed copy then
        // shows that the installer set the mode itself rather than carrying over the source's.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path;
    }
};

// set_up_launcher returns this error when the test Env's process replacement reports failure,
// which is its default. Matching it shows the call got as far as the relaunch. LauncherSetupTest
// sets replace_result to success to get a true result instead.
const std::string REEXEC_RECORDED = "Re-exec failed: Exec format error (os error 8)";

// The bundle exactly as it must be made, pointing at `executable`.
void expect_bundle(const fs::path& bundle, const fs::path& executable) {
    // symlink_status rejects a link that leads to a directory; the bundle itself must be a real
    // folder.
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(bundle))) << bundle;
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        entries.push_back(entry.path().lexically_relative(bundle).native());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"Contents", "Contents/Info.plist", "Contents/MacOS",
                                        "Contents/MacOS/" + APP, "Contents/Resources",
                                        "Contents/Resources/icon.png"}));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(bundle / "Contents/MacOS")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(bundle / "Contents/Resources")));
    EXPECT_EQ(read_file(bundle / "Contents/Info.plist"), EXPECTED_INFO_PLIST);
    const fs::path link = bundle / "Contents/MacOS" / APP;
    ASSERT_TRUE(fs::is_symlink(link));
    // read_symlink gives back the stored link text, not a resolved path. A relative target must
    // therefore come back exactly as it was passed in.
    EXPECT_EQ(fs::read_symlink(link), executable);
    // The icon must be exactly the embedded logo asset, byte for byte.
    const std::string icon = read_file(bundle / "Contents/Resources/icon.png");
    EXPECT_EQ(icon, std::string(reinterpret_cast<const char*>(assets::LOGO_PNG.data()),
                                assets::LOGO_PNG.size()));
}

// Reads the state file back from disk so tests can compare what was saved with the in-memory
// LocalState.
config::LocalState saved_state(const fs::path& state_file) {
    return config::load_local_state(state_file);
}

TEST(AppBundleTest, NewBundleHasTheLayoutPlistLinkAndIcon) {
    Sandbox box;
    LogCapture log(zel::log::INSTALLER);
    // The link keeps the path as given, even a relative one that leads nowhere yet.
    const fs::path executable = "relative/not/resolved/" + APP;
    ASSERT_TRUE(create_app_bundle(executable, box.env()));
    expect_bundle(box.bundle(), executable);
    EXPECT_EQ(log.entries(), std::vector<std::string>{"info zel_launcher::installer: Created "
                                                      "macOS app bundle: " +
                                                      box.bundle().native()});
}

TEST(AppBundleTest, ApplicationsFolderIsCreatedWithParents) {
    Sandbox box;
    // Three missing levels above Applications. apps is reassigned before env() copies it into the
    // machine.
    box.apps = box.tmp / "a" / "b" / "Applications";
    ASSERT_TRUE(create_app_bundle(box.install, box.env()));
    expect_bundle(box.bundle(), box.install);
}

TEST(AppBundleTest, AnythingAlreadyAtTheBundlePathIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // Each case puts something at the bundle path. The dangling link counts as present even though
    // it leads nowhere.
    const std::vector<Case> cases = {
        {"empty directory", [](const fs::path& p) { fs::create_directories(p); }},
        {"incomplete bundle",
         [](const fs::path& p) { write_file(p / "Contents/Info.plist", "old plist"); }},
        {"regular file", [](const fs::path& p) { write_file(p, "not a bundle"); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x.app", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        fs::create_directories(box.apps);
        c.make(box.bundle());
        const auto before = testing::tree_snapshot(box.apps);
        LogCapture log(zel::log::INSTALLER);
        // Whatever occupies the path, creation still reports success. The tree snapshot and the
        // empty log show nothing was added, replaced or announced.
        EXPECT_TRUE(create_app_bundle(box.install, box.env()));
        EXPECT_EQ(testing::tree_snapshot(box.apps), before);
        EXPECT_TRUE(log.entries().empty());
    }
}

TEST(AppBundleTest, FallsBackToHomeApplicationsWhenTheFolderCannotBeCreated) {
    Sandbox box;
    // A regular file where a parent directory should be makes creating Applications fail. The
    // bundle then goes to home/Applications, and the blocker keeps its contents.
    write_file(box.tmp / "blocker", "a file where a directory should be");
    box.apps = box.tmp / "blocker" / "Applications";
    ASSERT_TRUE(create_app_bundle(box.install, box.env()));
    expect_bundle(box.home / "Applications" / BUNDLE, box.install);
    EXPECT_EQ(read_file(box.tmp / "blocker"), "a file where a directory should be");
}

TEST(AppBundleTest, UnwritableApplicationsFolderFailsWithTheSystemError) {
    Sandbox box;
    fs::create_directories(box.apps);
    fs::permissions(box.apps, fs::perms::owner_read | fs::perms::owner_exec);
    // The lambda turns the result into a string inside the wrapper, so the outcome can be compared
    // once permissions are back to normal.
    std::string outcome = testing::run_without_permission_override([&] {
        auto made = create_app_bundle(box.install, box.env());
        return made ? std::string("success") : made.error();
    });
    // The folder exists, so there is no fallback to the home directory.
    EXPECT_EQ(outcome, "Cannot create .app MacOS dir: Permission denied (os error 13)");
    // The folder exists but cannot be written, which is not the case that falls back to home.
    // Applications stays empty, so the failed attempt leaves no partial Contents behind.
    EXPECT_FALSE(fs::exists(box.home / "Applications"));
    EXPECT_TRUE(fs::is_empty(box.apps));
}

// A bundle that lost parts gets exactly those back, as a new bundle has
// them; what is still there keeps its bytes and times.
TEST(AppBundleRepairTest, MissingPartsAreAddedAndNothingElseIsTouched) {
    // The three leaves of a bundle, in the order repair reports what it restored.
    const std::string plist = "Contents/Info.plist";
    const std::string link = "Contents/MacOS/" + APP;
    const std::string icon = "Contents/Resources/icon.png";
    struct Case {
        const char* name;
        std::vector<std::string> removed;  // in the order they are reported
    };
    const std::vector<Case> cases = {
        {"Info.plist", {plist}},
        {"executable link", {link}},
        {"icon", {icon}},
        {"link and icon", {link, icon}},
        {"everything but the folder", {"Contents"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        ASSERT_TRUE(create_app_bundle(box.install, box.env()));
        for (const auto& part : c.removed) {
            fs::remove_all(box.bundle() / part);
        }
        // The snapshot is taken after the removal and before the repair: what survived must come
        // through unchanged.
        auto kept = testing::tree_snapshot(box.bundle());
        LogCapture log(zel::log::INSTALLER);

        auto repaired = repair_app_bundle(box.install, box.env());

        ASSERT_TRUE(repaired) << repaired.error();
        expect_bundle(box.bundle(), box.install);
        const auto after = testing::tree_snapshot(box.bundle());
        // Only files and links are compared. A directory that got a child back may have changed,
        // while the entries that were kept must keep their bytes and times.
        for (const auto& [path, entry] : kept) {
            const bool file = !fs::is_directory(fs::symlink_status(box.bundle() / path));
            if (file) {
                EXPECT_EQ(after.at(path), entry) << path;
            }
        }
        const std::vector<std::string> restored = c.removed.front() == "Contents"
                                                      ? std::vector<std::string>{plist, link, icon}
                                                      : c.removed;
        std::string names;
        // Joins the restored parts with ", " in the order given, matching the single log line
        // repair writes.
        for (const auto& part : restored) {
            names += (names.empty() ? "" : ", ") + part;
        }
        EXPECT_EQ(log.entries(), std::vector<std::string>{
                                     "info zel_launcher::installer: Repaired macOS app bundle " +
                                     box.bundle().native() + ": restored " + names});
    }
}

// What is there stays as it is, whatever it holds: a complete bundle, a
// user's own Info.plist, a link to another program, something that is not a
// bundle at all. A missing bundle is not made here.
TEST(AppBundleRepairTest, PresentPartsAndForeignEntriesAreLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(Sandbox&)> make;
    };
    // Foreign content (a user's plist, a link to another program, an empty icon) counts as present
    // and is not replaced. A link to a folder and a plain file are not treated as a bundle to
    // repair.
    const std::vector<Case> cases = {
        {"complete bundle",
         [](Sandbox& box) { ASSERT_TRUE(create_app_bundle(box.install, box.env())); }},
        {"parts with other content",
         [](Sandbox& box) {
             write_file(box.bundle() / "Contents/Info.plist", "the user's plist");
             fs::create_directories(box.bundle() / "Contents/MacOS");
             fs::create_symlink("/nonexistent/other", box.bundle() / "Contents/MacOS" / APP);
             write_file(box.bundle() / "Contents/Resources/icon.png", "");
         }},
        {"regular file", [](Sandbox& box) { write_file(box.bundle(), "not a bundle"); }},
        {"link to a folder",
         [](Sandbox& box) {
             fs::create_directories(box.tmp / "elsewhere");
             fs::create_directories(box.apps);
             fs::create_directory_symlink(box.tmp / "elsewhere", box.bundle());
         }},
        {"no bundle", [](Sandbox& box) { fs::create_directories(box.apps); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        c.make(box);
        // The whole sandbox is snapshotted, not just Applications, so a write carried through the
        // "link to a folder" case into elsewhere would also show up.
        const auto before = testing::tree_snapshot(box.tmp.path());
        LogCapture log(zel::log::INSTALLER);
        EXPECT_TRUE(repair_app_bundle(box.install, box.env()));
        EXPECT_EQ(testing::tree_snapshot(box.tmp.path()), before);
        EXPECT_TRUE(log.entries().empty());
    }
}

// A link in place of a bundle folder would carry the missing part into some
// other folder: that part is refused, the others are still added.
TEST(AppBundleRepairTest, LinkInPlaceOfAFolderIsNotWrittenThrough) {
    Sandbox box;
    ASSERT_TRUE(create_app_bundle(box.install, box.env()));
    fs::remove_all(box.bundle() / "Contents/Resources");
    fs::remove(box.bundle() / "Contents/Info.plist");
    fs::create_directories(box.tmp / "elsewhere");
    // Resources becomes a link to a real folder, so creating the icon through it would land in
    // elsewhere.
    fs::create_directory_symlink(box.tmp / "elsewhere", box.bundle() / "Contents/Resources");
    LogCapture log(zel::log::INSTALLER);

    auto repaired = repair_app_bundle(box.install, box.env());

    // Repair fails with ENOTDIR for Resources. The plist, handled first, is still restored and
    // logged, so a failure on one part does not undo the others.
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "Cannot create .app Resources dir: Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_empty(box.tmp / "elsewhere"));
    EXPECT_EQ(read_file(box.bundle() / "Contents/Info.plist"), EXPECTED_INFO_PLIST);
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{"info zel_launcher::installer: Repaired macOS app bundle " +
                                       box.bundle().native() + ": restored Contents/Info.plist"});
}

// The bundle completed is the one install_launcher keeps for the way the
// launcher was started, its link leading where install_launcher's would.
TEST(AppBundleRepairTest, OnlyTheBundleOfThisStartIsCompleted) {
    struct Case {
        const char* name;
        fs::path running;              // below the sandbox
        std::optional<fs::path> link;  // below the sandbox; none: nothing added
    };
    const std::vector<Case> cases = {
        {"install location", "home/.kestralvine-zel-client/bin/" + APP,
         "home/.kestralvine-zel-client/bin/" + APP},
        {"system installer's folder", "Program Files/KESTRALVINE/kestralvine-zel.exe",
         "Program Files/KESTRALVINE/kestralvine-zel.exe"},
        {"inside another bundle", "Some.app/Contents/MacOS/launcher", std::nullopt},
        {"download folder", "Downloads/zel-launcher", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        write_file(box.install, "installed launcher");
        write_file(box.tmp / c.running, "running launcher");
        // An empty bundle folder is made beforehand because repair completes a bundle that exists
        // but does not create a missing one (see the "no bundle" case above).
        fs::create_directories(box.bundle());
        const auto before = testing::tree_snapshot(box.apps);

        // The install-location and system-folder cases get a link to the running path, which for
        // the former is the install location itself. Inside another bundle or in a download folder
        // nothing is added. Repair never relaunches.
        EXPECT_TRUE(repair_launcher_bundle(box.install, box.env(box.tmp / c.running)));

        if (c.link) {
            expect_bundle(box.bundle(), box.tmp / *c.link);
        } else {
            EXPECT_EQ(testing::tree_snapshot(box.apps), before);
        }
        EXPECT_TRUE(box.replaced.empty());
    }
}

TEST(LauncherInstallTest, FirstStartFromADownloadFolderInstallsAndRelaunches) {
    Sandbox box;
    const fs::path running = box.download("Downloads/zel-launcher", "launcher build 1");
    LogCapture log(zel::log::INSTALLER);
    config::LocalState state;

    // Trace: the running file is in Downloads, so it is copied to bin with mode 0755, the bundle
    // is created, installed and install_path are saved, and then the replacement is requested. The
    // test Env reports that replacement as failed, so the error comes back.
    auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));

    // The recorded replacement reports a failure, so the call comes back.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), REEXEC_RECORDED);
    EXPECT_EQ(box.replaced, std::vector<fs::path>{box.install});
    EXPECT_EQ(read_file(box.install), "launcher build 1");
    EXPECT_EQ(testing::mode_of(box.install), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::directory_iterator(box.install.parent_path())->path(), box.install)
        << "nothing but the launcher in bin";
    expect_bundle(box.bundle(), box.install);
    EXPECT_EQ(state.installed, true);
    EXPECT_EQ(state.install_path, box.install.native());
    EXPECT_EQ(saved_state(box.state_file), state);
    EXPECT_EQ(
        log.entries(),
        (std::vector<std::string>{
            "info zel_launcher::installer: Installed launcher to " + box.install.native(),
            "info zel_launcher::installer: Created macOS app bundle: " + box.bundle().native()}));
}

TEST(LauncherInstallTest, StartingADownloadedCopyAgainCopiesOverTheInstalledOne) {
    Sandbox box;
    write_file(box.install, "launcher build 1");
    ASSERT_TRUE(create_app_bundle(box.install, box.env()));
    const auto bundle_before = testing::tree_snapshot(box.bundle());
    config::LocalState state;
    state.installed = true;
    state.install_path = box.install.native();
    const fs::path running = box.download("Downloads/zel-launcher", "launcher build 2");

    auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));

    EXPECT_EQ(result.error(), REEXEC_RECORDED);
    EXPECT_EQ(read_file(box.install), "launcher build 2");
    EXPECT_EQ(testing::mode_of(box.install), static_cast<fs::perms>(0755));
    EXPECT_EQ(box.replaced, std::vector<fs::path>{box.install});
    EXPECT_EQ(testing::tree_snapshot(box.bundle()), bundle_before);
}

TEST(LauncherInstallTest, InstallPathWithInvalidUtf8IsRecordedWithReplacementCharacter) {
    Sandbox box;
    // 0xFF is not valid UTF-8. The install path must still work on disk.
    box.install = box.tmp / "dat\xff" / "bin" / APP;
    const fs::path running = box.download("Downloads/zel-launcher");
    config::LocalState state;

    auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));

    EXPECT_EQ(result.error(), REEXEC_RECORDED);
    EXPECT_EQ(read_file(box.install), "launcher build 1");
    // The recorded path is text. Each invalid byte becomes U+FFFD (EF BF BD), so "dat\xff" is
    // stored as "dat\xEF\xBF\xBD", both in memory and in the saved file.
    const std::string shown = box.tmp.path().native() + "/dat\xEF\xBF\xBD/bin/" + APP;
    EXPECT_EQ(state.install_path, shown);
    EXPECT_EQ(saved_state(box.state_file).install_path, shown);
    // The link keeps the real bytes.
    EXPECT_EQ(fs::read_symlink(box.bundle() / "Contents/MacOS" / APP), box.install);
}

// Started through the bundle's link, or from the install location itself:
// nothing is copied and an existing bundle is not touched; only a missing
// "installed" record makes the call yield true.
TEST(LauncherInstallTest, StartFromTheInstallLocationOnlyRecordsTheInstallation) {
    struct Case {
        const char* name;
        std::optional<bool> installed;
        bool through_bundle_link;
        bool yields;
    };
    // Only an "installed" value of true makes the call yield false and write nothing. A missing or
    // false value yields true and saves install_path. Either way, installed ends up true in
    // memory.
    const std::vector<Case> cases = {
        {"through the link, installed", true, true, false},
        {"through the link, not recorded", std::nullopt, true, true},
        {"through the link, installed false", false, true, true},
        {"directly, installed", true, false, false},
        {"directly, installed false", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        write_file(box.install, "installed launcher");
        fs::permissions(box.install, static_cast<fs::perms>(0755));
        ASSERT_TRUE(create_app_bundle(box.install, box.env()));
        const auto bundle_before = testing::tree_snapshot(box.apps);
        const auto install_before = testing::tree_snapshot(box.install);
        config::LocalState state;
        state.installed = c.installed;
        // The bundle's link resolves to the install location, so both kinds of start count as
        // running from it.
        const fs::path running =
            c.through_bundle_link ? box.bundle() / "Contents/MacOS" / APP : box.install;

        auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));

        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.yields);
        EXPECT_TRUE(box.replaced.empty());
        EXPECT_EQ(state.installed, true);
        if (c.yields) {
            EXPECT_EQ(state.install_path, box.install.native());
            EXPECT_EQ(saved_state(box.state_file), state);
        } else {
            EXPECT_EQ(state.install_path, std::nullopt);
            // When nothing new had to be recorded, no state file is written at all, and
            // install_path is not filled in.
            EXPECT_FALSE(fs::exists(box.state_file));
        }
        EXPECT_EQ(testing::tree_snapshot(box.apps), bundle_before);
        EXPECT_EQ(testing::tree_snapshot(box.install), install_before);
    }
}

TEST(LauncherInstallTest, InstallLocationWithoutRecordCreatesTheBundleAndYieldsTrueOnce) {
    Sandbox box;
    write_file(box.install, "installed launcher");
    config::LocalState state;

    // No bundle exists yet. The first call creates it and records the installation in the same
    // state object.
    auto first = set_up_launcher(state, box.state_file, box.install, box.env(box.install));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    expect_bundle(box.bundle(), box.install);
    EXPECT_EQ(saved_state(box.state_file).installed, true);

    // The state object is reused, so this call sees installed set to true by the first one and
    // yields false without a copy or a relaunch.
    auto second = set_up_launcher(state, box.state_file, box.install, box.env(box.install));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_TRUE(box.replaced.empty());
}

TEST(LauncherInstallTest, InstallLocationReachedThroughASymlinkedHomeCountsAsInstalled) {
    Sandbox box;
    write_file(box.install, "installed launcher");
    fs::create_symlink(box.home, box.tmp / "home-link");
    config::LocalState state;
    state.installed = true;
    // Reached through a link to home, the running path differs as text from box.install. Counting
    // it as the install location requires comparing the two after resolving links.
    const auto& env = box.env(box.tmp / "home-link" / ".kestralvine-zel-client" / "bin" / APP);

    auto result = set_up_launcher(state, box.state_file, box.install, env);

    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_TRUE(box.replaced.empty());
}

// Where the running executable lies decides between copying, recording a
// system installation (with a bundle pointing at it) and recording a place
// inside some other bundle (without one).
TEST(LauncherInstallTest, RunningPathRules) {
    enum class Outcome { Copied, ProgramFiles, InsideBundle };
    struct Case {
        const char* running;
        Outcome outcome;
    };
    // The table expects a system installation when some folder's name begins with "program files"
    // in any letter case and the executable's own name carries the word the first three running
    // paths share, again in any case. Such a path wins even inside a ".app" folder. Otherwise, a
    // path component ending exactly in lowercase ".app", the file itself included, means "inside
    // another bundle". Everything else is copied.
    const std::vector<Case> cases = {
        {"Program Files/KestralVine/kestralvine-launcher.exe", Outcome::ProgramFiles},
        {"PROGRAM FILES (x86)/Vendor/KESTRALVINE ZEL Client", Outcome::ProgramFiles},
        {"x/program files/Foo.app/kestralvine", Outcome::ProgramFiles},
        {"Program Files/Vendor/launcher", Outcome::Copied},
        {"Program Files/kestralvine/launcher", Outcome::Copied},
        {"ProgramFiles/kestralvine", Outcome::Copied},
        {"Downloads/kestralvine-launcher", Outcome::Copied},
        {"Some.app/Contents/MacOS/launcher", Outcome::InsideBundle},
        {"Downloads/launcher.app", Outcome::InsideBundle},
        {"a/b.app/c/d/e/launcher", Outcome::InsideBundle},
        {"Some.APP/Contents/MacOS/launcher", Outcome::Copied},
        {"Some.apps/Contents/MacOS/launcher", Outcome::Copied},
        {"Some.app.d/launcher", Outcome::Copied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        Sandbox box;
        const fs::path running = box.download(c.running);
        config::LocalState state;

        auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));

        // Copied: relaunch as the installed copy, with the bundle linked to it. ProgramFiles:
        // yield true, record the running path, link the bundle to it, create no bin. InsideBundle:
        // yield false, record the running path, create no bin and no Applications folder.
        switch (c.outcome) {
            case Outcome::Copied:
                EXPECT_EQ(result.error(), REEXEC_RECORDED);
                EXPECT_EQ(box.replaced, std::vector<fs::path>{box.install});
                EXPECT_EQ(read_file(box.install), "launcher build 1");
                EXPECT_EQ(state.install_path, box.install.native());
                expect_bundle(box.bundle(), box.install);
                break;
            case Outcome::ProgramFiles:
                ASSERT_TRUE(result) << result.error();
                EXPECT_TRUE(*result);
                EXPECT_TRUE(box.replaced.empty());
                EXPECT_FALSE(fs::exists(box.install.parent_path()));
                EXPECT_EQ(state.install_path, running.native());
                expect_bundle(box.bundle(), running);
                break;
            case Outcome::InsideBundle:
                ASSERT_TRUE(result) << result.error();
                EXPECT_FALSE(*result);
                EXPECT_TRUE(box.replaced.empty());
                EXPECT_FALSE(fs::exists(box.install.parent_path()));
                EXPECT_EQ(state.install_path, running.native());
                EXPECT_FALSE(fs::exists(box.apps));
                break;
        }
        // Every outcome marks the launcher installed and writes the same state to disk.
        EXPECT_EQ(state.installed, true);
        EXPECT_EQ(saved_state(box.state_file), state);
    }
}

// macOS runs a quarantined download from a random read-only copy below
// "AppTranslocation", and a disk image from "/Volumes/<name>": the launcher
// must copy itself out of either, whatever folder or bundle it sits in.
TEST(LauncherInstallTest, TransientLocationRule) {
    // The table expects true for an absolute path holding a folder named "AppTranslocation" in any
    // letter case and at any depth. It also expects true for an absolute path whose first folder
    // is "Volumes", in any case, followed by a volume name and at least one entry inside it. A
    // file directly in /Volumes, a later "Volumes" folder, near-miss names, relative paths and the
    // empty path all give false.
    const std::pair<const char*, bool> cases[] = {
        {"/private/var/folders/x1/abc/T/AppTranslocation/6F1C-22/d/KESTRALVINE ZEL "
         "Client.app/Contents/MacOS/KESTRALVINE ZEL Client",
         true},
        {"/private/var/folders/x1/abc/T/AppTranslocation/6F1C-22/d/KESTRALVINE ZEL Client", true},
        {"/private/var/folders/x1/T/apptranslocation/6F1C/d/launcher", true},
        {"/Volumes/KESTRALVINE ZEL Client/KESTRALVINE ZEL Client", true},
        {"/Volumes/KESTRALVINE ZEL Client/KESTRALVINE ZEL Client.app/Contents/MacOS/launcher",
         true},
        {"/volumes/Installer/launcher", true},
        {"/Volumes/Data/Program Files/kestralvine", true},
        {"/Users/ann/Downloads/KESTRALVINE ZEL Client", false},
        {"/Users/ann/Downloads/Volumes/launcher", false},
        {"/Users/ann/AppTranslocation", false},  // a file of that name is no folder
        {"/Users/ann/AppTranslocations/d/launcher", false},
        {"/VolumesX/disk/launcher", false},
        {"/Volumes", false},
        {"/Volumes/launcher", false},
        {"/Applications/Some.app/Contents/MacOS/launcher", false},
        {"Volumes/disk/launcher", false},
        {"AppTranslocation/d/launcher", false},
        {"", false},
    };
    for (const auto& [running, transient] : cases) {
        EXPECT_EQ(launcher_install::is_transient_location(running), transient) << running;
    }
}

TEST(LauncherInstallTest, TranslocatedBundleIsCopiedAndItsPathNeverRecorded) {
    Sandbox box;
    const fs::path running = box.download(
        "T/AppTranslocation/6F1C-22/d/KESTRALVINE ZEL Client.app/Contents/MacOS/" + APP);
    config::LocalState state;

    auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));

    EXPECT_EQ(result.error(), REEXEC_RECORDED);
    EXPECT_EQ(box.replaced, std::vector<fs::path>{box.install});
    EXPECT_EQ(read_file(box.install), "launcher build 1");
    EXPECT_EQ(state.installed, true);
    EXPECT_EQ(state.install_path, box.install.native());
    EXPECT_EQ(saved_state(box.state_file), state);
    expect_bundle(box.bundle(), box.install);
}

TEST(LauncherInstallTest, FailuresLeaveTheInstallationAsItWas) {
    struct Case {
        const char* name;
        bool previously_installed;
        std::function<const platform::Env&(Sandbox&)> setup;
        std::function<std::string(const Sandbox&)> message;
    };
    // One case cannot tell where the running launcher is (ENOENT). In the other, a file named bin
    // blocks the install directory (ENOTDIR). Only the first starts with a launcher already
    // installed.
    const std::vector<Case> cases = {
        {"running executable unknown", true,
         [](Sandbox& box) -> const platform::Env& { return box.env(std::unexpected(ENOENT)); },
         [](const Sandbox&) {
             return std::string(
                 "Cannot determine current exe: No such file or directory (os "
                 "error 2)");
         }},
        {"install directory blocked by a file", false,
         [](Sandbox& box) -> const platform::Env& {
             write_file(box.data / "bin", "a file");
             return box.env(box.download("Downloads/zel-launcher"));
         },
         [](const Sandbox& box) {
             return "Cannot create install dir " + (box.data / "bin").native() +
                    ": Not a directory (os error 20)";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        if (c.previously_installed) {
            write_file(box.install, "previously installed launcher");
        }
        const auto& env = c.setup(box);
        config::LocalState state;

        auto result = set_up_launcher(state, box.state_file, box.install, env);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message(box));
        // On failure the in-memory state stays default-constructed. No state file, no Applications
        // folder and no replacement are produced, and an earlier installed launcher keeps its
        // bytes.
        EXPECT_EQ(state, config::LocalState{});
        EXPECT_TRUE(box.replaced.empty());
        EXPECT_FALSE(fs::exists(box.state_file));
        EXPECT_FALSE(fs::exists(box.apps));
        if (c.previously_installed) {
            EXPECT_EQ(read_file(box.install), "previously installed launcher");
        }
    }
}

// Regression: the copy used to write straight into the install location, so a
// copy that failed half-way left a truncated launcher there.
TEST(LauncherInstallTest, FailedCopyKeepsThePreviouslyInstalledLauncher) {
    Sandbox box;
    write_file(box.install, "previously installed launcher");
    // The running "executable" is a directory, so reading it for the copy fails with EISDIR. The
    // error names the install path as the copy's destination.
    fs::create_directories(box.tmp / "Downloads" / "zel-launcher");
    config::LocalState state;

    auto result = set_up_launcher(state, box.state_file, box.install,
                                  box.env(box.tmp / "Downloads" / "zel-launcher"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Cannot copy launcher to " + box.install.native() + ": Is a directory (os error 21)");
    EXPECT_EQ(state, config::LocalState{});
    EXPECT_TRUE(box.replaced.empty());
    EXPECT_EQ(read_file(box.install), "previously installed launcher");
    // bin must hold only the old launcher afterwards. The copy's partial output must not remain
    // next to it, and the old launcher's contents must not be overwritten.
    std::vector<fs::path> in_bin;
    for (const auto& entry : fs::directory_iterator(box.install.parent_path())) {
        in_bin.push_back(entry.path());
    }
    EXPECT_EQ(in_bin, std::vector<fs::path>{box.install}) << "no temporary file left behind";
}

TEST(LauncherInstallTest, UnwritableApplicationsFolderIsSilent) {
    Sandbox box;
    fs::create_directories(box.apps);
    fs::permissions(box.apps, fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path running = box.download("Downloads/zel-launcher");
    LogCapture log(zel::log::INSTALLER);

    // The result, every requested replacement and every log line go into one string. A single
    // comparison then checks their order and that nothing else happened.
    std::string outcome = testing::run_without_permission_override([&] {
        config::LocalState state;
        auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));
        std::string text = result ? "success" : result.error();
        for (const auto& program : box.replaced) {
            text += "\nreplaced by " + program.native();
        }
        for (const auto& entry : log.entries()) {
            text += "\n" + entry;
        }
        return text;
    });

    // The bundle failure produces neither an error nor a log line. The launcher is still
    // installed, saved and relaunched, and Applications stays empty.
    EXPECT_EQ(outcome, REEXEC_RECORDED + "\nreplaced by " + box.install.native() +
                           "\ninfo zel_launcher::installer: Installed launcher to " +
                           box.install.native());
    EXPECT_EQ(read_file(box.install), "launcher build 1");
    EXPECT_TRUE(fs::is_empty(box.apps));
    EXPECT_EQ(saved_state(box.state_file).installed, true);
}

// The installer saves nothing and starts nothing: it tells what to record
// and what must replace the process, and the workflow's step does both.
TEST(LauncherInstallTest, InstallerOnlyReportsWhatToRecordAndRelaunch) {
    enum class Where { Nothing, InstallLocation, RunningPath };
    struct Case {
        const char* name;
        const char* running;  // below the sandbox; nullptr: the install location
        std::optional<bool> installed;
        Where record;
        bool newly_installed;
        bool relaunch;
    };
    // newly_installed matches the value set_up_launcher yields in the earlier tests. relaunch is
    // set only when the launcher was copied from elsewhere. record is the path to save, or none
    // when the state already says installed.
    const std::vector<Case> cases = {
        {"download folder", "Downloads/zel-launcher", std::nullopt, Where::InstallLocation, true,
         true},
        {"install location, not recorded", nullptr, std::nullopt, Where::InstallLocation, true,
         false},
        {"install location, recorded", nullptr, true, Where::Nothing, false, false},
        {"system installer's folder", "Program Files/KESTRALVINE/kestralvine-zel.exe", true,
         Where::RunningPath, true, false},
        {"inside another bundle", "Some.app/Contents/MacOS/launcher", true, Where::RunningPath,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        fs::path running = box.install;
        if (c.running != nullptr) {
            running = box.download(c.running);
        } else {
            write_file(box.install, "installed launcher");
        }
        config::LocalState state;
        state.installed = c.installed;
        const config::LocalState before = state;

        auto installation = install_launcher(state, box.install, box.env(running));

        ASSERT_TRUE(installation) << installation.error();
        // Maps the case's Where to the expected record: none, the install location, or the
        // downloaded running path.
        const std::optional<std::string> record = c.record == Where::Nothing ? std::nullopt
                                                  : c.record == Where::InstallLocation
                                                      ? std::optional(box.install.native())
                                                      : std::optional(running.native());
        EXPECT_EQ(installation->record, record);
        EXPECT_EQ(installation->newly_installed, c.newly_installed);
        EXPECT_EQ(installation->relaunch,
                  c.relaunch ? std::optional(box.install) : std::optional<fs::path>());
        EXPECT_EQ(state, before);
        EXPECT_FALSE(fs::exists(box.state_file));
        EXPECT_TRUE(box.replaced.empty());
    }
}

// The installed copy must find itself on record when it starts: the state is
// on disk before the process is replaced.
TEST(LauncherSetupTest, InstallationIsSavedBeforeTheProcessIsReplaced) {
    Sandbox box;
    const fs::path running = box.download("Downloads/zel-launcher");
    std::optional<config::LocalState> on_disk_at_replace;
    // The callback runs when replacement is requested and reads the state file at that moment.
    // What it sees is what the relaunched copy would find on disk.
    box.machine.on_replace = [&](const fs::path&) {
        on_disk_at_replace = saved_state(box.state_file);
    };
    // A successful replacement here lets set_up_launcher return true instead of the recorded
    // re-exec error.
    box.machine.replace_result = {};
    config::LocalState state;

    auto result = set_up_launcher(state, box.state_file, box.install, box.env(running));

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_EQ(box.replaced, std::vector<fs::path>{box.install});
    ASSERT_TRUE(on_disk_at_replace);
    EXPECT_EQ(on_disk_at_replace->installed, true);
    EXPECT_EQ(on_disk_at_replace->install_path, box.install.native());
    EXPECT_EQ(*on_disk_at_replace, state);
}

// The probe is a real launcher stand-in: it installs itself and replaces its
// process by the installed copy for real.
TEST(LauncherInstallProcessTest, DownloadedLauncherReexecutesAsTheInstalledCopy) {
    TempDir tmp;
    const fs::path downloaded = tmp / "Downloads" / "probe";
    fs::create_directories(downloaded.parent_path());
    // ZEL_LAUNCHER_PROBE is a path to the probe executable, copied into a Downloads folder so its
    // first start counts as a download to install.
    fs::copy_file(ZEL_LAUNCHER_PROBE, downloaded);
    fs::create_directories(tmp / "cwd");
    const fs::path home = tmp / "home";
    const fs::path install = home / ".kestralvine-zel-client" / "bin" / APP;
    const fs::path apps = tmp / "Applications";

    testing::ProcessOptions options;
    options.args = {"an-argument"};
    options.set_env = {{"HOME", home.native()},
                       {"PROBE_MODE", "install"},
                       {"PROBE_APPLICATIONS", apps.native()},
                       {"PROBE_MARK", "same environment"}};
    options.cwd = tmp / "cwd";
    options.timeout = std::chrono::seconds(30);
    // The probe writes "start" lines, log lines and a result line to standard output, from both
    // the original and the replaced process.
    auto run = testing::run_process(downloaded, options);

    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::vector<std::string> lines = testing::lines_of(run.out);
    // Five lines: the first start, two installer log lines, the start of the relaunched copy, and
    // that copy's result.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    // Both processes see the same environment and working directory; the
    // second one runs from the install location with argv[0] = that path and
    // no other argument, and without the signals the first one had blocked.
    auto env_of = [](const std::string& line) { return line.substr(line.find(" env=")); };
    EXPECT_EQ(lines[0],
              "start argv0=" + downloaded.native() + " argc=2 exe=" + downloaded.native() +
                  " cwd=" + (tmp / "cwd").native() + " mark=same environment" + env_of(lines[0]));
    EXPECT_EQ(lines[1],
              "LOG info zel_launcher::installer: Installed launcher to " + install.native());
    EXPECT_EQ(lines[2], "LOG info zel_launcher::installer: Created macOS app bundle: " +
                            (apps / BUNDLE).native());
    // The relaunched process has argc=1: "an-argument" is not passed on, and argv[0] and the
    // executable are the install path. Its working directory and PROBE_MARK are unchanged.
    EXPECT_EQ(lines[3], "start argv0=" + install.native() + " argc=1 exe=" + install.native() +
                            " cwd=" + (tmp / "cwd").native() + " mark=same environment" +
                            env_of(lines[0]));
    EXPECT_TRUE(lines[3].ends_with("sigblk=0000000000000000")) << lines[3];
    // The relaunched copy starts from the install location with the installation already saved, so
    // it yields false, as in the "directly, installed" case above.
    EXPECT_EQ(lines[4], "result=false");

    EXPECT_EQ(read_file(install), read_file(downloaded));
    EXPECT_EQ(testing::mode_of(install), static_cast<fs::perms>(0755));
    expect_bundle(apps / BUNDLE, install);
    auto state = config::load_local_state(home / ".kestralvine-zel-client" / "state.json");
    EXPECT_EQ(state.installed, true);
    EXPECT_EQ(state.install_path, install.native());
}

// A copy killed before its rename left "bin/.KESTRALVINE ZEL Client.XXXXXX"
// for ever.
TEST(LauncherInstallTest, CopyLeftoversOfKilledRunsAreRemovedAndNothingElse) {
    Sandbox box;
    write_file(box.install, "installed launcher");
    const fs::path bin = box.install.parent_path();
    // The table expects a leftover to be "." + APP + "." followed by exactly six letters or
    // digits.
    const std::string leftovers[] = {"." + APP + ".a1B2c3", "." + APP + ".XXXXXX"};
    // Each of these misses that pattern in one way: three or seven characters after the dot,
    // non-alphanumeric characters, no leading dot, another prefix, or an unrelated name. All must
    // keep their contents.
    const std::string kept[] = {"." + APP + ".abc", "." + APP + ".a1B2c3d", "." + APP + ".a-b_c3",
                                APP + ".a1B2c3",    ".other.a1B2c3",        "tool"};
    for (const auto& name : leftovers)
        write_file(bin / name, "half a launcher");
    for (const auto& name : kept)
        write_file(bin / name, "not ours");

    // Only bin's direct entries are involved here. The installed launcher itself must survive the
    // cleanup.
    remove_install_leftovers(box.install);

    for (const auto& name : leftovers)
        EXPECT_FALSE(fs::exists(bin / name)) << name;
    for (const auto& name : kept)
        EXPECT_EQ(read_file(bin / name), "not ours") << name;
    EXPECT_EQ(read_file(box.install), "installed launcher");
}

}  // namespace
}  // namespace zel::launcher_install
