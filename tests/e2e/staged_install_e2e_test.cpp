// A failed update never breaks the installed application, against the real
// launcher: the run fails with its error, the old version stays byte for
// byte with its record, an offline start launches it, and the next good
// release installs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sha256.h"
#include "config/local_state.h"
#include "e2e/e2e_fixture.h"
#include "support/zip_builder.h"

namespace zel::e2e {
namespace {

using testing::read_file;
using zel::testing::build_zip;

TEST_F(LauncherE2E, FailedUpdateLeavesTheOldVersionByteForByte) {
    const std::vector<Component> v1 = standard_components("v1");
    write_version_manifest(v1);
    ASSERT_EQ(run_launcher().process.err, "");
    ASSERT_EQ(app_runs(1).size(), 1u);
    const auto app_before = contents(data() / "app");
    const auto jre_before = contents(data() / "jre");
    const std::string state_before = read_file(data() / "state.json");

    const std::string script = std::string(APP_SCRIPT_PATH);
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"bad CRC in the second entry",
         build_zip({{.name = script, .data = "#!/bin/sh\necho v2\n"},
                    {.name = "KESTRALVINE ZEL Client.app/Contents/Resources/big.bin",
                     .data = std::string(100000, 'r'),
                     .method = 8,
                     .crc = 0xDEADBEEF},
                    {.name = "KESTRALVINE ZEL Client.app/Contents/Info.plist", .data = "v2"}}),
         "Failed to install Application: Cannot extract file: Invalid checksum\n"},
        {"unsupported method",
         build_zip({{.name = script, .data = "#!/bin/sh\necho v2\n"},
                    {.name = "KESTRALVINE ZEL Client.app/Contents/Resources/x.bin",
                     .data = "x",
                     .method = 1,
                     .payload = "x"}}),
         "Failed to install Application: ZIP entry error: unsupported Zip archive: Compression "
         "method not supported\n"},
    };
    std::size_t runs = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Component> v2 = v1;
        v2[2] = publish_bytes("app", "2.0.0", "app-bad.zip", c.bytes, "archive", "app");
        write_version_manifest(v2, "2.0.0");
        auto failed = run_launcher();
        EXPECT_EQ(failed.process.err, "ERROR: Update failed: " + c.error);
        EXPECT_EQ(contents(data() / "app"), app_before);
        EXPECT_EQ(contents(data() / "jre"), jre_before);
        EXPECT_EQ(read_file(data() / "state.json"), state_before);
        EXPECT_FALSE(fs::exists(data() / ".install-staging"));

        // Without a server the old version starts.
        const std::string base = server_->base_url();
        server_->stop();
        auto offline = run_launcher({{"ZEL_UPDATE_URL", base}});
        EXPECT_EQ(offline.process.err, "");
        auto records = app_runs(++runs);
        ASSERT_EQ(records.size(), runs);
        EXPECT_EQ(tag_of(records.back()), "v1");
        server_.emplace();
        server_->serve_directory(public_dir());
    }

    // The next good release installs.
    const std::vector<Component> good = standard_components("v2");
    write_version_manifest(good, "2.0.0");
    auto installed = run_launcher();
    EXPECT_EQ(installed.process.err, "");
    auto records = app_runs(++runs);
    ASSERT_EQ(records.size(), runs);
    EXPECT_EQ(tag_of(records.back()), "v2");
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(good, "2.0.0"));
}

// A bundle zipped with "zip -y", as one ships an application with
// frameworks: the links come back as links and the framework loads through
// "Versions/Current"; a link out of the destination refuses the archive.
TEST_F(LauncherE2E, ZippedBundleKeepsItsLinks) {
    std::vector<Component> components = standard_components();
    const fs::path tree = make_app_tree("v1");
    const fs::path framework =
        tree / "KESTRALVINE ZEL Client.app" / "Contents" / "Frameworks" / "E.framework";
    testing::write_file(framework / "Versions" / "A" / "E", "framework binary");
    testing::write_file(framework / "Versions" / "A" / "Resources" / "r.txt", "resource");
    fs::create_directory_symlink("A", framework / "Versions" / "Current");
    fs::create_symlink("Versions/Current/E", framework / "E");
    fs::create_directory_symlink("Versions/Current/Resources", framework / "Resources");
    components[2] = publish_tree("app", "1.0.0", tree, "app-links.zip", "app");
    write_version_manifest(components);
    auto run = run_launcher();
    ASSERT_EQ(run.process.err, "");
    const fs::path installed = data() / "app" / fs::relative(framework, tree);
    EXPECT_EQ(fs::read_symlink(installed / "E"), "Versions/Current/E");
    EXPECT_EQ(fs::read_symlink(installed / "Versions" / "Current"), "A");
    EXPECT_EQ(read_file(installed / "E"), "framework binary");
    EXPECT_EQ(read_file(installed / "Resources" / "r.txt"), "resource");
    EXPECT_EQ(app_runs(1).size(), 1u);

    const auto before = contents(data() / "app");
    fs::create_symlink("../../../../..", framework / "escape");
    components[2] = publish_tree("app", "2.0.0", tree, "app-escape.zip", "app");
    write_version_manifest(components, "2.0.0");
    auto refused = run_launcher();
    EXPECT_TRUE(refused.process.err.starts_with(
        "ERROR: Update failed: Failed to install Application: Cannot read ZIP: invalid Zip "
        "archive: link "))
        << refused.process.err;
    EXPECT_TRUE(
        refused.process.err.ends_with("E.framework/escape points outside the destination\n"))
        << refused.process.err;
    EXPECT_EQ(contents(data() / "app"), before);
}

// Regression: nothing on disk was examined, so a deleted application ended in
// "No components available for this platform." for good.
TEST_F(LauncherE2E, DeletedComponentsAreDownloadedAgain) {
    const std::vector<Component> v1 = standard_components();
    write_version_manifest(v1);
    ASSERT_EQ(run_launcher().process.err, "");
    struct Case {
        fs::path removed;
        const Component* component;
        fs::path reported;
    } cases[] = {
        {data() / "app", &v1[2], data() / "app"},
        {data() / "jre" / "bin" / "java", &v1[0], data() / "jre" / "bin" / "java"},
        {data() / "java", &v1[1], data() / "java" / "electron-backend.jar"},
    };
    std::size_t runs = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed.string());
        fs::remove_all(c.removed);
        server_->clear_requests();
        auto run = run_launcher();
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(file_requests(), std::vector<std::string>{"/" + c.component->url});
        EXPECT_NE(run.log.find(" INFO zel_launcher: Installing " + c.component->id +
                               " again: " + c.reported.string() + " is missing\n"),
                  std::string::npos)
            << run.log;
        EXPECT_EQ(read_file(data() / "state.json"), expected_state(v1));
        EXPECT_EQ(app_runs(++runs).size(), runs);
    }
    // Offline nothing is repaired: the Part's offline rules hold.
    fs::remove_all(data() / "ui");
    const std::string base = server_->base_url();
    server_->stop();
    auto offline = run_launcher({{"ZEL_UPDATE_URL", base}});
    EXPECT_EQ(offline.process.err, "");
    EXPECT_FALSE(fs::exists(data() / "ui"));
}

// Regression: a runtime archive packed below a folder of its own
// ("jdk-17.0.9+9-jre/bin/java") never provides "jre/bin/java", and every
// start downloaded and installed it again to repair that. Now only what an
// installation provided is repaired; one recorded before that was kept
// records what it has at its first start and repairs nothing it never had.
TEST_F(LauncherE2E, RuntimeBelowAFolderOfItsOwnIsNotInstalledAgainAtEveryStart) {
    fs::path tree = work() / "jdk";
    testing::write_file(tree / "jdk-17.0.9+9-jre" / "bin" / "java",
                        "#!/bin/sh\necho java stand-in\n");
    testing::write_file(tree / "jdk-17.0.9+9-jre" / "release", "JAVA_VERSION=\"17.0.9\"\n");
    std::vector<Component> release = standard_components();
    release[0] = publish_tree("jre", "17.0.9", tree, "jdk-17.0.9+9-jre.tar.gz", "jre");
    ASSERT_NO_FATAL_FAILURE(install_first(release));
    ASSERT_FALSE(fs::exists(data() / "jre" / "bin" / "java"));
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(release));

    auto only_the_manifests = [&](const char* what) {
        SCOPED_TRACE(what);
        server_->clear_requests();
        auto run = run_launcher();
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(server_->requested_paths(),
                  (std::vector<std::string>{"/launcher-version.json", "/version.json"}));
        EXPECT_EQ(run.log.find(" again: "), std::string::npos) << run.log;
        EXPECT_EQ(read_file(data() / "state.json"), expected_state(release));
    };
    only_the_manifests("second start");
    only_the_manifests("third start");

    // As an installation recorded before "provides" was kept: its first
    // start records what is there and downloads nothing.
    config::LocalState old = config::load_local_state(data() / "state.json");
    for (auto& [id, component] : old.components)
        component.provides.reset();
    ASSERT_TRUE(config::save_local_state(old, data() / "state.json"));
    ASSERT_EQ(read_file(data() / "state.json").find("provides"), std::string::npos);
    only_the_manifests("first start after the old record");

    // What was provided and is gone, and a destination that is gone, are
    // still repaired.
    const struct {
        fs::path removed;
        const Component* component;
    } repaired[] = {
        {data() / "java" / "electron-backend.jar", &release[1]},
        {data() / "jre", &release[0]},
    };
    for (const auto& c : repaired) {
        SCOPED_TRACE(c.removed.string());
        fs::remove_all(c.removed);
        server_->clear_requests();
        auto run = run_launcher();
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(file_requests(), std::vector<std::string>{"/" + c.component->url});
        EXPECT_EQ(read_file(data() / "state.json"), expected_state(release));
    }
}

// Every entry below `root` as it is on disk: inode, modification time, mode
// and bytes or link target. Directories are left out unless asked for, since
// adding a file changes its folder's time.
std::map<std::string, std::string> on_disk(const fs::path& root, bool with_directories) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) {
            ADD_FAILURE() << "cannot stat " << e.path();
            continue;
        }
        if (S_ISDIR(st.st_mode) && !with_directories) {
            continue;
        }
        std::string what = fmt::format("ino {} mtime {}.{} mode {:o} ", st.st_ino,
                                       st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            what += "link " + fs::read_symlink(e.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            what += sha256_hex(read_file(e.path()));
        }
        out[e.path().lexically_relative(root).string()] = what;
    }
    return out;
}

// The content of a bundle part: a file's bytes, a link's target.
std::string part_content(const fs::path& path) {
    return fs::is_symlink(path) ? "link " + fs::read_symlink(path).string()
                                : sha256_hex(read_file(path));
}

// A bundle that lost a part is completed on the next online start, with the
// part as a new bundle has it and nothing else touched; a complete bundle
// stays as it is to the nanosecond, and offline nothing is added.
TEST_F(LauncherE2E, IncompleteBundleGetsItsMissingPartsOnline) {
    write_version_manifest(standard_components());
    ASSERT_EQ(run_launcher().process.err, "");
    const fs::path bundle = bundle_link().parent_path().parent_path().parent_path();
    ASSERT_TRUE(fs::is_regular_file(bundle / "Contents" / "Info.plist"));
    // As root the launcher sees the private folder as "/Applications".
    const fs::path logged = geteuid() == 0 ? fs::path("/Applications") / bundle.filename() : bundle;

    const auto complete = on_disk(bundle, true);
    auto unchanged = run_launcher();
    EXPECT_EQ(unchanged.process.err, "");
    EXPECT_EQ(on_disk(bundle, true), complete);
    EXPECT_EQ(unchanged.log.find("Repaired"), std::string::npos) << unchanged.log;

    for (const std::string part : {"Contents/Info.plist", "Contents/MacOS/KESTRALVINE ZEL Client",
                                   "Contents/Resources/icon.png"}) {
        SCOPED_TRACE(part);
        const std::string made = part_content(bundle / part);
        fs::remove(bundle / part);
        const auto others = on_disk(bundle, false);

        const std::string base = server_->base_url();
        server_->stop();
        auto offline = run_launcher({{"ZEL_UPDATE_URL", base}});
        EXPECT_EQ(offline.process.err, "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(bundle / part)));
        EXPECT_EQ(offline.log.find("Repaired"), std::string::npos) << offline.log;
        server_.emplace();
        server_->serve_directory(public_dir());

        auto online = run_launcher();
        EXPECT_EQ(online.process.err, "");
        ASSERT_TRUE(fs::exists(fs::symlink_status(bundle / part)));
        EXPECT_EQ(part_content(bundle / part), made);
        auto after = on_disk(bundle, false);
        after.erase(part);
        EXPECT_EQ(after, others);
        EXPECT_NE(online.log.find(" INFO zel_launcher::installer: Repaired macOS app bundle " +
                                  logged.string() + ": restored " + part + "\n"),
                  std::string::npos)
            << online.log;
    }
}

// Killed between setting the old application aside and renaming the new one
// into place, then started without a server: the old one is put back and
// starts.
TEST_F(LauncherE2E, OfflineStartAfterAKilledSwapPutsTheOldVersionBack) {
    const std::vector<Component> v1 = standard_components("v1");
    write_version_manifest(v1);
    ASSERT_EQ(run_launcher().process.err, "");
    const auto app_before = contents(data() / "app");
    const fs::path stage = data() / ".install-staging" / "4242-0";
    fs::create_directories(stage / "new" / "half");
    testing::write_file(stage / "destination", "app");
    fs::rename(data() / "app", stage / "old");

    const std::string base = server_->base_url();
    server_->stop();
    auto offline = run_launcher({{"ZEL_UPDATE_URL", base}});
    EXPECT_EQ(offline.process.err, "");
    EXPECT_EQ(contents(data() / "app"), app_before);
    EXPECT_FALSE(fs::exists(data() / ".install-staging"));
    EXPECT_NE(offline.log.find(" INFO zel_launcher: Restored " + (data() / "app").string() +
                               " after an interrupted installation\n"),
              std::string::npos)
        << offline.log;
    auto records = app_runs(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(tag_of(records.back()), "v1");
}

// The regular files below `root` with their bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && !e.is_symlink()) {
            out[fs::relative(e.path(), root).string()] = read_file(e.path());
        }
    }
    return out;
}

// The pid of the launcher that `start_launcher` runs below the isolating
// script (its only child), or 0 while there is none.
pid_t launcher_below(pid_t script) {
    std::string children;
    try {
        children = read_file(fmt::format("/proc/{}/task/{}/children", script, script));
    } catch (...) {
        return 0;
    }
    return static_cast<pid_t>(std::atol(children.c_str()));
}

// The launcher killed at increasing moments of an update of an installed
// set (an application of 400 files): the record never claims what is not on
// disk, and the next run ends with the new version whole.
TEST_F(LauncherE2E, KilledDuringAnUpdateLeavesOneWholeVersionAndATrueRecord) {
    auto release = [&](const std::string& tag) {
        std::vector<Component> components = standard_components(tag);
        const fs::path tree = make_app_tree(tag);
        for (int i = 0; i < 400; ++i) {
            testing::write_file(tree / "KESTRALVINE ZEL Client.app" / "Contents" / "Resources" /
                                    fmt::format("lib/f{:03}.bin", i),
                                tag + std::string(8000 + i, static_cast<char>('a' + i % 26)));
        }
        components[2] = publish_tree("app", tag, tree, "app-" + tag + ".zip", "app");
        return std::make_pair(components, files_of(tree));
    };
    const auto [v1, v1_files] = release("v1");
    const auto [v2, v2_files] = release("v2");
    int saw_v1 = 0;
    int saw_v2 = 0;
    for (int delay_ms = 200; delay_ms <= 2200; delay_ms += 250) {
        SCOPED_TRACE(delay_ms);
        write_version_manifest(v1, "1.0.0");
        ASSERT_EQ(run_launcher().process.err, "");
        ASSERT_EQ(files_of(data() / "app"), v1_files);

        write_version_manifest(v2, "2.0.0");
        const pid_t script = start_launcher();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (const pid_t launcher = launcher_below(script); launcher > 0) {
            ::kill(launcher, SIGKILL);
        }
        int status = 0;
        ::waitpid(script, &status, 0);

        // What the record says of the application is on disk (a swap that
        // was not recorded yet is allowed: the next run installs it again).
        const std::string state = read_file(data() / "state.json");
        if (state.find(v2[2].sha256) != std::string::npos) {
            EXPECT_EQ(files_of(data() / "app"), v2_files);
        }
        if (fs::exists(data() / "app")) {
            const auto on_disk = files_of(data() / "app");
            EXPECT_TRUE(on_disk == v1_files || on_disk == v2_files);
            ++(on_disk == v2_files ? saw_v2 : saw_v1);
        }

        auto next = run_launcher();
        EXPECT_EQ(next.process.err, "");
        EXPECT_EQ(files_of(data() / "app"), v2_files);
        // A kill between the application's save and the closing save leaves
        // v2 recorded with the previous update's version; the next run finds
        // nothing pending and, as an up-to-date run does, saves nothing.
        const std::string recorded = read_file(data() / "state.json");
        EXPECT_TRUE(recorded == expected_state(v2, "2.0.0") ||
                    recorded == expected_state(v2, "1.0.0"))
            << recorded;
        EXPECT_FALSE(fs::exists(data() / ".install-staging"));
    }
    std::printf("after the kill: v1 on disk %d times, v2 %d times\n", saw_v1, saw_v2);
}

// A full disk while unpacking: the data directory on a small tmpfs (in a
// private mount namespace of a child of this test) that holds the download
// but not the unpacked tree. The old version stays, starts offline, and a
// good release installs afterwards.
TEST_F(LauncherE2E, DiskFullUpdateLeavesTheOldVersion) {
    const std::vector<Component> v1 = standard_components("v1");
    // 64 MiB of zeros: a download of some kilobytes that cannot be unpacked.
    const fs::path big_tree = work() / "big-jre";
    testing::write_file(big_tree / "bin" / "java", "#!/bin/sh\n");
    testing::write_file(big_tree / "lib" / "modules", std::string(64 << 20, '\0'));
    std::vector<Component> full = v1;
    full[0] = publish_tree("jre", "18", big_tree, "jre-big.tar.gz", "jre");
    full[3] = publish_bytes(
        "ui", "2", "ui-big.zip",
        build_zip({{.name = "index.html", .data = std::string(64 << 20, ' '), .method = 8}}),
        "archive", "ui");
    const std::vector<Component> v2 = standard_components("v2");

    on_private_tmpfs(
        "size=256m,mode=0755", "the run on the small disk failed; its output is above", [&] {
            write_version_manifest(v1);
            EXPECT_EQ(run_launcher().process.err, "");
            EXPECT_EQ(app_runs(1).size(), 1u);
            const auto jre_before = contents(data() / "jre");
            const auto ui_before = contents(data() / "ui");
            const std::string state_before = read_file(data() / "state.json");
            // Room for the downloads and a few megabytes more.
            struct statvfs st {};
            ::statvfs(data().c_str(), &st);
            const std::uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
            const std::string size = fmt::format("size={}", used + (24 << 20));
            EXPECT_EQ(::mount("zel-data", data().c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0);

            struct Case {
                std::vector<Component> release;
                std::string error;
            } cases[] = {
                // Weighed while it streams: refused before the disk is full.
                {{full[0], v1[1], v1[2], v1[3]},
                 "ERROR: Update failed: Failed to install Java Runtime: Not enough disk space to "
                 "unpack into " +
                     (data() / "jre").string() + ": "},
                {{v1[0], v1[1], v1[2], full[3]},
                 "ERROR: Update failed: Failed to install Interface: Not enough disk space to "
                 "unpack into " +
                     (data() / "ui").string() + ": 64.0 MiB needed, "},
            };
            std::size_t runs = 1;
            for (const Case& c : cases) {
                write_version_manifest(c.release, "2.0.0");
                auto failed = run_launcher();
                EXPECT_TRUE(failed.process.err.starts_with(c.error)) << failed.process.err;
                EXPECT_EQ(contents(data() / "jre"), jre_before);
                EXPECT_EQ(contents(data() / "ui"), ui_before);
                EXPECT_EQ(read_file(data() / "state.json"), state_before);
                EXPECT_FALSE(fs::exists(data() / ".install-staging"));
                auto offline = run_launcher({{"ZEL_UPDATE_URL", "http://127.0.0.1:1"}});
                EXPECT_EQ(offline.process.err, "");
                auto records = app_runs(++runs);
                EXPECT_EQ(records.size(), runs);
                EXPECT_EQ(tag_of(records.back()), "v1");
            }
            write_version_manifest(v2, "2.0.0");
            EXPECT_EQ(run_launcher().process.err, "");
            EXPECT_EQ(read_file(data() / "state.json"), expected_state(v2, "2.0.0"));
            auto records = app_runs(++runs);
            EXPECT_EQ(tag_of(records.back()), "v2");
        });
}

// The fault: two pending downloads with one file name lost one of them. The
// runtime's commit, on its own thread, removed "temp/jre.tar.gz" after its
// installer had taken it, and so the download of the next component by that
// name, while it was written. Both a second id whose name and extension make
// the same name and a second entry of the same id showed it; each download
// now has a name of its own, and a commit removes only its own.
TEST_F(LauncherE2E, DownloadsThatShareANameAreNeverLost) {
    struct Case {
        const char* what;
        const char* id;
        const char* archive_name;  // its URL's last step
    };
    const Case cases[] = {
        {"\"jre.tar\" downloaded from a .gz URL", "jre.tar", "extra.gz"},
        {"a second entry of \"jre\"", "jre", "extra.tar.gz"},
        {"\"JRE\", as a case-insensitive volume names it", "JRE", "extra.tar.gz"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        home_name_ = fmt::format("home-{}", ++n);
        fs::create_directories(home());
        fs::path tree = work() / "extra";
        fs::remove_all(tree);
        testing::write_file(tree / "notes.txt", c.what);
        std::vector<Component> release = standard_components();
        // A runtime that takes a while to flush when it commits (its archive
        // is small)...
        const fs::path jre = make_jre_tree();
        testing::write_file(jre / "lib" / "modules", std::string(48 << 20, 'm'));
        release[0] = publish_tree("jre", "17.0.9", jre, "jre-many.tar.gz", "jre");
        // ...and the next download, right after it, comes slowly: the runtime
        // commits while it is written.
        const Component extra = publish_tree(c.id, "1", tree, c.archive_name, "extra");
        release.insert(release.begin() + 1, extra);
        auto slow = std::make_shared<testing::ServedFile>(read_file(public_dir() / extra.url));
        slow->set_pace(16, std::chrono::milliseconds(50));
        server_->route("/" + extra.url, testing::serve_file(slow));

        ASSERT_NO_FATAL_FAILURE(install_first(release));
        EXPECT_EQ(read_file(data() / "extra" / "notes.txt"), c.what);
        EXPECT_TRUE(fs::is_regular_file(data() / "jre" / "bin" / "java"));
        const config::LocalState state = config::load_local_state(data() / "state.json");
        EXPECT_EQ(state.components.at(c.id).sha256, extra.sha256);
        EXPECT_EQ(state.app_version, "1.0.0");
        EXPECT_TRUE(fs::is_empty(data() / "temp")) << "no download is left behind";
    }
}

}  // namespace
}  // namespace zel::e2e
