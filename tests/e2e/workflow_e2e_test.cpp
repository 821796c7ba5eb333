// The whole launcher, end to end: the real binary in console mode against a
// real update server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>

#include <fmt/format.h>

#include "common/sha256.h"
#include "e2e/e2e_fixture.h"

namespace zel::e2e {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Substring test used for log and stream checks; an empty `part` always matches.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(LauncherE2E, FirstInstallThenUpToDate) {
    auto components = standard_components();
    write_version_manifest(components);
    write_launcher_manifest_for_current_binary();

    // The first run uses the fixture's default binary. Later runs pass installed_launcher() to
    // start the installed copy instead.
    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, "");

    // The launcher installed itself and restarted from there.
    const fs::path installed = data() / "bin" / "KESTRALVINE ZEL Client";
    // The installed copy must be byte-equal to the built binary.
    EXPECT_EQ(read_file(installed), read_file(ZEL_LAUNCHER_BINARY));
    EXPECT_EQ(mode_of(installed), fs::perms(0755));
    // The bundle is checked only when the test runs as root; otherwise these expectations are
    // skipped.
    if (geteuid() == 0) {
        const fs::path bundle = apps() / "KESTRALVINE ZEL Client.app";
        // The bundle's executable is a symbolic link to the copy in "bin", not a second copy.
        EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "MacOS" / "KESTRALVINE ZEL Client"),
                  installed);
        EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "Info.plist"));
        EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "Resources" / "icon.png"));
    }

    // Components in place, with their modes.
    EXPECT_EQ(mode_of(data() / "jre" / "bin" / "java"), fs::perms(0755)) << "marked executable";
    EXPECT_EQ(read_file(data() / "jre" / "release"), "JAVA_VERSION=\"17.0.9\"\n");
    EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), "backend jar v1");
    EXPECT_EQ(mode_of(data() / "app" / APP_SCRIPT_PATH), fs::perms(0755));
    EXPECT_TRUE(fs::is_regular_file(data() / "ui" / "assets" / "app.js"));
    // Empty temp shows each downloaded file was removed after its installation.
    EXPECT_TRUE(fs::is_empty(data() / "temp")) << "downloads are deleted once installed";
    // expected_state(components) is compared byte for byte, so key order and formatting of
    // state.json matter too.
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(components));

    // The log of the restarted launcher: it found itself installed (no
    // "Shortcuts created/verified"), then worked and launched.
    EXPECT_TRUE(contains(run.log, " INFO zel_launcher: Starting UI...\n")) << run.log;
    // A UI error is expected in this console run, and the exit code checked above stays 0 despite
    // it.
    EXPECT_TRUE(contains(run.log, "ERROR zel_launcher: UI failed: ")) << run.log;
    EXPECT_TRUE(
        contains(run.log, " INFO zel_launcher::app_launcher: [Launcher] Using external UI from: " +
                              (data() / "ui").string() + "\n"))
        << run.log;
    EXPECT_FALSE(contains(run.log, "Shortcuts created/verified")) << run.log;
    // No warning of the "Cannot ..." kind may appear in a clean first install.
    EXPECT_FALSE(contains(run.log, "Cannot ")) << run.log;
    EXPECT_FALSE(contains(run.log, "non-fatal")) << run.log;
    EXPECT_FALSE(contains(run.log, "download failed")) << run.log;

    // What the application was started with.
    auto runs = app_runs(1);
    // Exactly one application start is recorded by the first run.
    ASSERT_EQ(runs.size(), 1u);
    auto env = app_env(runs[0]);
    // "0" is the recorded argument count: the application got no arguments.
    EXPECT_EQ(env["args"], "0");
    EXPECT_EQ(env["cwd"], home().string());
    EXPECT_EQ(env["ZEL_HOME"], data().string());
    EXPECT_EQ(env["ZEL_JRE_PATH"], (data() / "jre" / "bin" / "java").string());
    EXPECT_EQ(env["ZEL_JAR_PATH"], (data() / "java" / "electron-backend.jar").string());
    // The update URL handed to the application is the one the launcher used, here the loopback
    // server.
    EXPECT_EQ(env["ZEL_UPDATE_URL"], server_->base_url());
    EXPECT_EQ(env["ZEL_UI_PATH"], (data() / "ui").string());
    // None of the launcher's descriptors (connections, log, lock) reached it;
    // what is left beyond the standard streams is the shell's own.
    std::string fds = runs[0].substr(runs[0].find("--fds\n") + 6);
    // Each fragment names something the launcher opens: a socket, its log, its lock, the state
    // file or a download in temp.
    for (const char* leaked :
         {"socket:", "launcher.log", "launcher.lock", "state.json", "/temp/"}) {
        EXPECT_FALSE(contains(fds, leaked)) << leaked << " in\n" << fds;
    }

    // Requests: the manifests, then each file once, in manifest order.
    std::vector<std::string> expected_files;
    // Each component's file is expected once, in manifest order, with a leading slash added to its
    // url.
    for (const auto& c : components)
        expected_files.push_back("/" + c.url);
    EXPECT_EQ(file_requests(), expected_files);

    // Second start, through the installed copy as from the bundle: only the
    // two manifests, and "state.json" is not rewritten.
    struct stat before {};
    // The inode and modification time are kept to prove later that the second run left state.json
    // alone.
    ASSERT_EQ(stat((data() / "state.json").c_str(), &before), 0);
    server_->clear_requests();
    auto second = run_launcher({}, installed_launcher());
    EXPECT_EQ(second.process.exit_code, 0);
    EXPECT_EQ(second.process.out + second.process.err, "");
    // Only the two manifests are requested, launcher manifest first, and no component file.
    EXPECT_EQ(server_->requested_paths(),
              (std::vector<std::string>{"/launcher-version.json", "/version.json"}));
    struct stat after {};
    ASSERT_EQ(stat((data() / "state.json").c_str(), &after), 0);
    // The same inode rules out a replacement by rename. The same nanosecond part of the
    // modification time rules out a rewrite in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // app_runs counts every start so far: one from each run.
    EXPECT_EQ(app_runs(2).size(), 2u);
}

// What support reads in "launcher.log": a fresh install logs, per component,
// its download (bytes, seconds) and its installation (version), the
// installations in manifest order; after a self-update the restarted
// launcher, whose log replaced the previous process's, says what it was.
TEST_F(LauncherE2E, LogTellsEachDownloadAndInstallationAndTheLauncherUpdate) {
    // The launcher manifest for the current binary keeps this first part free of a self-update.
    const auto components = standard_components();
    write_version_manifest(components);
    write_launcher_manifest_for_current_binary();
    // Names the log uses for each component id; at() throws if a component id is missing from the
    // map.
    const std::map<std::string, std::string> display_names = {{"jre", "Java Runtime"},
                                                              {"backend", "Backend"},
                                                              {"app", "Application"},
                                                              {"ui", "Interface"}};

    auto fresh = run_launcher();
    ASSERT_EQ(fresh.process.exit_code, 0);
    ASSERT_EQ(fresh.process.err, "");
    // Offset of the previous "Installed" entry. Each entry must come after it, which checks the
    // installation order.
    std::size_t installed_at = 0;
    for (const Component& c : components) {
        SCOPED_TRACE(c.id);
        const std::string name = display_names.at(c.id);
        // The exact byte count comes from c.size, and the seconds have one decimal digit, e.g.
        // "Downloaded Backend: 14 bytes in 0.0 s".
        EXPECT_TRUE(std::regex_search(
            fresh.log, std::regex(fmt::format(R"(Z  INFO zel_launcher: Downloaded {}: {} bytes in )"
                                              R"([0-9]+\.[0-9] s\n)",
                                              name, c.size))))
            << fresh.log;
        // Each component's installation must be logged with its manifest version.
        const std::size_t at = fresh.log.find(
            fmt::format("Z  INFO zel_launcher: Installed {} version {}\n", name, c.version));
        ASSERT_NE(at, std::string::npos) << fresh.log;
        // A strictly larger offset proves the entries appear in manifest order.
        EXPECT_GT(at, installed_at) << "in manifest order";
        installed_at = at;
    }
    ASSERT_EQ(app_runs(1).size(), 1u);

    // A new launcher build is published; its bytes are returned to compare digests with the
    // installed copy.
    const std::string offered = offer_new_launcher();
    auto updated = run_launcher({}, installed_launcher());
    ASSERT_EQ(updated.process.exit_code, 0);
    ASSERT_EQ(updated.process.err, "");
    ASSERT_EQ(sha256_hex(read_file(installed_launcher())), sha256_hex(offered));
    // The restarted process's log replaced the earlier one, so the entry written before the
    // restart is gone.
    EXPECT_FALSE(contains(updated.log, "Self-update: new=")) << "the previous process's log";
    // Both version texts are the same, so the SHA-256 of the offered build is what identifies the
    // new binary in the report.
    EXPECT_TRUE(contains(updated.log,
                         "Z  INFO zel_launcher::self_update: Launcher updated from 2026.0.8 to "
                         "2026.0.8 (SHA-256 " +
                             sha256_hex(offered) + ")\n"))
        << updated.log;
    // The marker file carrying the update across the restart is removed once the report is logged.
    EXPECT_FALSE(fs::exists(data() / "launcher-updated.json"));
    ASSERT_EQ(app_runs(2).size(), 2u);

    auto again = run_launcher({}, installed_launcher());
    ASSERT_EQ(again.process.err, "");
    // The update is reported only in the first run after it.
    EXPECT_FALSE(contains(again.log, "Launcher updated")) << again.log;
}

// Regression: the message named the data directory, where the walk stopped,
// instead of the folder the download needs.
TEST_F(LauncherE2E, FileInPlaceOfTheDataDirectoryNamesTheTempFolder) {
    write_version_manifest(standard_components());
    write_launcher_manifest_for_current_binary();
    fs::create_directories(home());
    // A plain file stands where the data directory should be, so creating temp under it fails with
    // error 20.
    write_file(data(), "not a directory");
    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    // The message names the temp folder that could not be created, with the OS error attached.
    EXPECT_EQ(run.process.err,
              "ERROR: Update failed: Failed to download Java Runtime: Cannot "
              "create directory " +
                  (data() / "temp").string() + ": Not a directory (os error 20)\n");
    // The launcher leaves the file in place of the data directory untouched.
    EXPECT_EQ(read_file(data()), "not a directory");
    // The failure happens before any component is requested.
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(LauncherE2E, OfflineFirstStartAndOfflineWithApplication) {
    // The URL is taken before the server stops, so the launcher is pointed at a port where nothing
    // answers.
    const std::string base = server_->base_url();
    server_->stop();
    auto first = run_launcher({{"ZEL_UPDATE_URL", base}});
    EXPECT_EQ(first.process.exit_code, 0);
    EXPECT_EQ(first.process.out, "");
    // A first install needs the network, yet the process still exits with 0 and reports on stderr.
    EXPECT_EQ(first.process.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
    // Both manifest fetches fail and are each logged as a warning with the URL they tried.
    EXPECT_TRUE(contains(first.log,
                         " WARN zel_launcher: Cannot check launcher updates: Failed to fetch "
                         "launcher-version.json: error sending request for url (" +
                             base + "/launcher-version.json)\n"))
        << first.log;
    EXPECT_TRUE(
        contains(first.log,
                 " WARN zel_launcher: Cannot fetch version.json: Failed to fetch version.json: "
                 "error sending request for url (" +
                     base + "/version.json)\n"))
        << first.log;

    // With the application installed, an offline start launches it.
    server_.emplace();
    // The new server serves the same public files, but its base URL may differ, so it is read
    // again below.
    server_->serve_directory(public_dir());
    write_version_manifest(standard_components());
    ASSERT_EQ(run_launcher().process.exit_code, 0);
    const std::string online_state = read_file(data() / "state.json");
    const std::string offline_base = server_->base_url();
    server_->stop();
    // With the application installed, the offline start launches it quietly and leaves state.json
    // as the online run wrote it.
    auto offline = run_launcher({{"ZEL_UPDATE_URL", offline_base}});
    EXPECT_EQ(offline.process.exit_code, 0);
    EXPECT_EQ(offline.process.out + offline.process.err, "");
    EXPECT_EQ(app_runs(2).size(), 2u);
    EXPECT_EQ(read_file(data() / "state.json"), online_state);
}

TEST_F(LauncherE2E, FailedDownloadOfTheSecondComponentResumesThere) {
    auto a = publish_bytes("first", "1", "first.bin", "first", "file", "extra/first.bin");
    auto b = publish_bytes("backend", "1", "backend.jar", "backend", "file",
                           "java/electron-backend.jar");
    auto app = publish_tree("app", "1", make_app_tree("v1"), "app.zip", "app");
    // The backend file is moved out of the served folder, so the server answers 404 for the second
    // component while the first one installs.
    fs::rename(public_dir() / "files" / "backend.jar",
               work() / "backend.jar");  // the server lost it
    write_version_manifest({a, b, app});

    auto failed = run_launcher();
    // Even a failed update exits with 0; the error goes only to stderr.
    EXPECT_EQ(failed.process.exit_code, 0);
    EXPECT_EQ(
        failed.process.err,
        "ERROR: Update failed: Failed to download Backend: Download returned HTTP 404 Not Found\n");
    // The run stops at the first failed component: app.zip is never asked for.
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"/files/first.bin", "/files/backend.jar"}));
    auto state = read_file(data() / "state.json");
    EXPECT_TRUE(contains(state, "\"first\"")) << state;
    EXPECT_FALSE(contains(state, "\"backend\"")) << state;
    // appVersion stays null until every component is in place.
    EXPECT_TRUE(contains(state, "\"appVersion\": null")) << state;

    fs::rename(work() / "backend.jar", public_dir() / "files" / "backend.jar");
    server_->clear_requests();
    auto resumed = run_launcher();
    EXPECT_EQ(resumed.process.exit_code, 0);
    EXPECT_EQ(resumed.process.err, "");
    // The restored file is fetched again. "first" is already recorded in state.json and is
    // skipped, so the run goes on to the application.
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"/files/backend.jar", "/files/app.zip"}));
    EXPECT_EQ(app_runs(1).size(), 1u);
}

TEST_F(LauncherE2E, FailedInstallOfTheSecondComponentKeepsTheDownload) {
    auto a = publish_bytes("first", "1", "first.bin", "first", "file", "extra/first.bin");
    // An "archive" whose bytes are not a ZIP downloads fine but fails to unpack.
    auto broken = publish_bytes("backend", "1", "backend.zip", "this is not a zip archive",
                                "archive", "java");
    auto app = publish_tree("app", "1", make_app_tree("v1"), "app.zip", "app");
    write_version_manifest({a, broken, app});

    auto failed = run_launcher();
    EXPECT_EQ(failed.process.err,
              "ERROR: Update failed: Failed to install Backend: Cannot read ZIP: invalid Zip "
              "archive: Could not find EOCD\n");
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"/files/first.bin", "/files/backend.zip"}));
    // The downloaded file is kept in temp under its URL's file name after the failed installation.
    EXPECT_EQ(read_file(data() / "temp" / "backend.zip"), "this is not a zip archive");
    EXPECT_TRUE(contains(read_file(data() / "state.json"), "\"first\""));

    // The next release fixes it; the next run starts with the second component.
    auto fixed = publish_bytes("backend", "2", "backend.jar", "backend", "file",
                               "java/electron-backend.jar");
    write_version_manifest({a, fixed, app});
    server_->clear_requests();
    auto resumed = run_launcher();
    EXPECT_EQ(resumed.process.err, "");
    // The resumed run starts at the second component; "first" is not fetched again.
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"/files/backend.jar", "/files/app.zip"}));
}

TEST_F(LauncherE2E, OnlyTheDigestDecidesWhatIsDownloaded) {
    auto components = standard_components();
    write_version_manifest(components);
    ASSERT_EQ(run_launcher().process.exit_code, 0);

    // A new version number with the same file: nothing to do.
    components[1].version = "9.9.9";
    write_version_manifest(components, "2.0.0");
    server_->clear_requests();
    auto same = run_launcher();
    EXPECT_EQ(same.process.err, "");
    EXPECT_TRUE(file_requests().empty());

    // Same version number, different file: downloaded.
    auto changed = publish_bytes("backend", "9.9.9", "backend-v2.jar", "backend jar v2", "file",
                                 "java/electron-backend.jar");
    components[1] = changed;
    write_version_manifest(components, "2.0.0");
    server_->clear_requests();
    auto updated = run_launcher();
    EXPECT_EQ(updated.process.err, "");
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"/files/backend-v2.jar"}));
    EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), "backend jar v2");
    auto state = read_file(data() / "state.json");
    // appVersion follows the manifest's top-level version, here "2.0.0".
    EXPECT_TRUE(contains(state, "\"appVersion\": \"2.0.0\"")) << state;
}

TEST_F(LauncherE2E, TypeIsCaseSensitive) {
    auto app = publish_tree("app", "1", make_app_tree("v1"), "app.zip", "app");
    auto capital = publish_tree("extra", "1", make_ui_tree(), "extra.zip", "extra/extra.zip");
    // "Archive" with a capital letter does not match "archive", so the component is handled as a
    // plain file.
    capital.type = "Archive";
    write_version_manifest({app, capital});
    auto run = run_launcher();
    EXPECT_EQ(run.process.err, "");
    EXPECT_EQ(read_file(data() / "extra" / "extra.zip"),
              read_file(public_dir() / "files" / "extra.zip"))
        << "copied as a file, not unpacked";
}

TEST_F(LauncherE2E, ManifestWithoutThisPlatform) {
    // The only platform in this manifest is "win-x64", so nothing matches "mac-x64".
    write_version_manifest({publish_bytes("x", "1", "x.bin", "x", "file", "x")}, "1.0.0",
                           "win-x64");
    auto missing = run_launcher();
    // Without an installation, a missing platform fails the update with this message.
    EXPECT_EQ(missing.process.err,
              "ERROR: Update failed: No components available for this platform.\n");
    EXPECT_TRUE(
        contains(missing.log,
                 " WARN zel_launcher::version_check: Platform mac-x64 not found in version.json\n"))
        << missing.log;

    write_version_manifest({publish_tree("app", "1", make_app_tree("v1"), "app.zip", "app")});
    ASSERT_EQ(run_launcher().process.err, "");
    // An empty "platforms" object after an install only logs the warning, and the installed
    // application still starts.
    write_version_json_text(R"({"version": "2", "platforms": {}})");
    auto installed = run_launcher();
    EXPECT_EQ(installed.process.err, "");
    EXPECT_TRUE(contains(installed.log, "Platform mac-x64 not found in version.json"))
        << installed.log;
    EXPECT_EQ(app_runs(2).size(), 2u);
}

TEST_F(LauncherE2E, UnsafeDestinationsAndIdsFailTheComponent) {
    struct Case {
        std::string id;
        std::string destination;
        std::string error_prefix;
    };
    // The three invalid destinations fail at installation; the id containing a slash fails
    // earlier, at download.
    const Case cases[] = {
        {"escape", "../outside", "Failed to install escape: Invalid destination \"../outside\""},
        {"root", "/tmp/zel-e2e-absolute",
         "Failed to install root: Invalid destination \"/tmp/zel-e2e-absolute\""},
        {"self", ".", "Failed to install self: Invalid destination \".\""},
        {"a/b", "ok", "Failed to download a/b: Invalid component id \"a/b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The "a/b" case is published as "ab". Afterwards its id text in version.json is replaced:
        // find takes the first "\"ab\"", and the replacement covers its 4 characters with the
        // quotes.
        write_version_manifest({publish_bytes(c.id == "a/b" ? "ab" : c.id, "1", "f.zip", "PK",
                                              "archive", c.destination)});
        if (c.id == "a/b") {
            auto text = read_file(public_dir() / "version.json");
            text.replace(text.find("\"ab\""), 4, "\"a/b\"");
            write_version_json_text(text);
        }
        auto run = run_launcher();
        EXPECT_EQ(run.process.exit_code, 0);
        EXPECT_TRUE(run.process.err.starts_with("ERROR: Update failed: " + c.error_prefix))
            << run.process.err;
        // After each case, nothing may exist outside the data folder at the rejected destinations.
        EXPECT_FALSE(fs::exists(home() / "outside"));
        EXPECT_FALSE(fs::exists("/tmp/zel-e2e-absolute"));
        // state.json is still written when a component fails.
        EXPECT_TRUE(fs::exists(data() / "state.json"));
    }
}

TEST_F(LauncherE2E, DamagedStateMeansEverythingAgain) {
    auto components = standard_components();
    write_version_manifest(components);
    ASSERT_EQ(run_launcher().process.err, "");
    // Truncated JSON cannot be read, so the launcher treats it as no state.
    write_file(data() / "state.json", "{\"components\": {\"jre\": ");
    server_->clear_requests();
    auto run = run_launcher();
    EXPECT_EQ(run.process.err, "");
    // With the state lost, every component is downloaded again.
    EXPECT_EQ(file_requests().size(), components.size());
    // The installation flag was lost with the damaged file and is recorded again.
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(components));
}

TEST_F(LauncherE2E, SelfUpdateRestartsAsTheNewBuildOnce) {
    write_version_manifest(standard_components());
    // The built binary plus a trailing text runs the same but has a different digest, so it counts
    // as a new build.
    std::string offered = read_file(ZEL_LAUNCHER_BINARY) + std::string("\n-- build 2 --\n");
    write_file(public_dir() / "launcher" / "zel_launcher-2", offered);
    write_launcher_manifest("launcher/zel_launcher-2", sha256_hex(offered), offered.size());

    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.out + run.process.err, "");
    const fs::path installed = data() / "bin" / "KESTRALVINE ZEL Client";
    EXPECT_EQ(sha256_hex(read_file(installed)), sha256_hex(offered))
        << "renamed over the running launcher";
    EXPECT_EQ(mode_of(installed), fs::perms(0755));
    EXPECT_FALSE(fs::exists(data() / "temp" / "launcher_update_tmp"));
    // Downloaded once; the new build found its own digest equal and went on.
    auto paths = server_->requested_paths();
    // One download in the whole run: the restarted build found its own digest equal to the offered
    // one.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/launcher/zel_launcher-2"), 1)
        << ::testing::PrintToString(paths);
    // version.json is asked for once across both processes.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/version.json"), 1);
    EXPECT_EQ(app_runs(1).size(), 1u);

    server_->clear_requests();
    ASSERT_EQ(run_launcher({}, installed_launcher()).process.err, "");
    paths = server_->requested_paths();
    // The next start from the installed copy downloads the build no more.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/launcher/zel_launcher-2"), 0);
}

// A text file published as the launcher was renamed over the installed one,
// failed to exec ("Exec format error") and ran as a shell script at the next
// start. The installed launcher refuses it and goes on as itself.
TEST_F(LauncherE2E, NonExecutableLauncherUpdateIsRefusedAndTheInstalledLauncherKeepsRunning) {
    ASSERT_NO_FATAL_FAILURE(install_first(standard_components()));
    const std::string installed = read_file(installed_launcher());
    // A shell script offered as the launcher must be refused because it is not an executable for
    // this machine.
    const std::string offered = "#!/bin/sh\necho I am the launcher now\n";
    write_file(public_dir() / "launcher" / "zel_launcher.txt", offered);
    write_launcher_manifest("launcher/zel_launcher.txt", sha256_hex(offered), offered.size());

    auto run = run_launcher({}, installed_launcher());
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.out + run.process.err, "") << run.log;
    // The refusal is only a warning; nothing reaches stderr and the exit code is 0.
    EXPECT_TRUE(contains(
        run.log,
        " WARN zel_launcher: Launcher self-update failed: Cannot replace launcher binary: the "
        "download is not a launcher executable for this computer (ELF x86-64): not an "
        "executable program: a script\n"))
        << run.log;
    EXPECT_EQ(read_file(installed_launcher()), installed) << "the running launcher stays";
    EXPECT_EQ(app_runs(2).size(), 2u) << "the application starts as before";
}

TEST_F(LauncherE2E, UppercaseLauncherDigestIsDownloadedEveryRunAndRefused) {
    write_version_manifest(standard_components());
    std::string offered = read_file(ZEL_LAUNCHER_BINARY) + "x";
    std::string upper = sha256_hex(offered);
    // The manifest digest is upper-cased; the log shows the computed digest in lower case, and the
    // two texts do not match.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    write_file(public_dir() / "launcher" / "next", offered);
    write_launcher_manifest("launcher/next", upper, offered.size());

    auto run = run_launcher();
    EXPECT_EQ(run.process.err, "");
    EXPECT_TRUE(contains(
        run.log, " WARN zel_launcher: Launcher download failed: SHA256 mismatch: expected " +
                     upper + ", got " + sha256_hex(offered) + "\n"))
        << run.log;
    // The installed copy stays the built binary, and the application still starts once.
    EXPECT_EQ(read_file(data() / "bin" / "KESTRALVINE ZEL Client"), read_file(ZEL_LAUNCHER_BINARY));
    EXPECT_EQ(app_runs(1).size(), 1u);
}

TEST_F(LauncherE2E, TwoLaunchersAtTheSameMomentLeaveACorrectInstallation) {
    auto components = standard_components();
    // Installed first, so both processes run the same installed copy.
    ASSERT_NO_FATAL_FAILURE(install_first(components));
    auto changed = standard_components("v2");
    write_version_manifest(changed, "2.0.0");
    server_->clear_requests();

    // Both processes are started before either is waited for, so they overlap.
    pid_t one = start_launcher();
    pid_t two = start_launcher();
    int status_one = 0, status_two = 0;
    waitpid(one, &status_one, 0);
    waitpid(two, &status_two, 0);
    EXPECT_TRUE(WIFEXITED(status_one) && WEXITSTATUS(status_one) == 0);
    EXPECT_TRUE(WIFEXITED(status_two) && WEXITSTATUS(status_two) == 0);

    // Each changed file was fetched once: the second launcher waited, then
    // found everything current.
    std::vector<std::string> expected;
    for (const auto& c : changed)
        expected.push_back("/" + c.url);
    // Each changed file is fetched once in manifest order, although two launchers ran.
    EXPECT_EQ(file_requests(), expected);
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(changed, "2.0.0"));
    EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), "backend jar v2");
    EXPECT_EQ(mode_of(data() / "jre" / "bin" / "java"), fs::perms(0755));
    // Three starts in all: one from install_first and one from each launcher.
    auto runs = app_runs(3);
    ASSERT_EQ(runs.size(), 3u);
    // Both of the later starts ran the v2 application, including that of the launcher that waited.
    EXPECT_TRUE(contains(runs[1], "tag=v2"));
    EXPECT_TRUE(contains(runs[2], "tag=v2"));
}

}  // namespace
}  // namespace zel::e2e
