// The launcher binary must survive two launchers at once, a launcher killed
// mid-way, a start through the application bundle, a damaged data folder and
// the leftovers of killed runs: the real binary against the loopback server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/sha256.h"
#include "e2e/e2e_fixture.h"
#include "workflow/install_lock.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two launchers started at once (a double click twice) against a slowly sent
// new build: one truncated the shared download file under the other, which
// then renamed zeros over the installed launcher.
TEST_F(LauncherE2E, TwoLaunchersUpdatingAtOnceLeaveThePublishedLauncherInstalled) {
    auto components = standard_components();
    ASSERT_NO_FATAL_FAILURE(install_first(components));
    const std::string offered = offer_new_launcher(30ms);
    server_->clear_requests();

    pid_t one = start_launcher(installed_launcher());
    pid_t two = start_launcher(installed_launcher());
    EXPECT_EQ(exit_status(one), 0);
    EXPECT_EQ(exit_status(two), 0);

    EXPECT_EQ(sha256_hex(read_file(installed_launcher())), sha256_hex(offered));
    EXPECT_EQ(mode_of(installed_launcher()), fs::perms(0755));
    EXPECT_FALSE(fs::exists(data() / "temp" / "launcher_update_tmp"));
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(components));
    // One transfer of the new build: the second launcher waited and then
    // found the installed copy current.
    auto paths = server_->requested_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/launcher/zel_launcher-2"), 1)
        << ::testing::PrintToString(paths);
    EXPECT_EQ(app_runs(3).size(), 3u);

    // And the next start runs the installed build without updating again.
    server_->clear_requests();
    auto run = run_launcher({}, installed_launcher());
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.err, "");
    paths = server_->requested_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/launcher/zel_launcher-2"), 0);
}

// Killing a launcher mid-download (closing its window does the same) must
// not cost the other one its update, nor leave a broken launcher in "bin".
TEST_F(LauncherE2E, LauncherKilledMidDownloadLeavesThePublishedLauncherInstalled) {
    auto components = standard_components();
    ASSERT_NO_FATAL_FAILURE(install_first(components));
    const std::string offered = offer_new_launcher(30ms);
    server_->clear_requests();

    pid_t one = start_launcher(installed_launcher());
    pid_t two = start_launcher(installed_launcher());
    ASSERT_TRUE(wait_for_request("/launcher/zel_launcher-2"));
    std::vector<pid_t> launchers;
    for (pid_t started : {one, two}) {
        if (pid_t pid = launcher_process(started); pid > 0)
            launchers.push_back(pid);
    }
    // The file opens once the answer's head arrives, which on a loaded
    // machine can be a while after the request; the transfer itself takes
    // seconds, so waiting for the writer still kills it mid-way.
    std::vector<pid_t> writing;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         writing.empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        writing = processes_writing_launcher_download(launchers);
    }
    std::this_thread::sleep_for(100ms);  // into the transfer
    writing = processes_writing_launcher_download(launchers);
    ASSERT_EQ(writing.size(), 1u) << "exactly one launcher writes the download file";
    ASSERT_EQ(kill(writing[0], SIGKILL), 0);

    int statuses[] = {exit_status(one), exit_status(two)};
    EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 0), 1)
        << "one ended normally, the other was killed";
    EXPECT_EQ(sha256_hex(read_file(installed_launcher())), sha256_hex(offered));
    EXPECT_FALSE(fs::exists(data() / "temp" / "launcher_update_tmp"));
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(components));
    EXPECT_EQ(app_runs(2).size(), 2u);
}

// Through the bundle the running path is the bundle's link: the copy in
// "bin" is updated, the link stays a link to it.
TEST_F(LauncherE2E, StartThroughTheBundleLinkUpdatesTheInstalledCopyAndKeepsTheLink) {
    auto components = standard_components();
    ASSERT_NO_FATAL_FAILURE(install_first(components));
    ASSERT_TRUE(fs::is_symlink(bundle_link()));
    const std::string offered = offer_new_launcher();

    auto run = run_launcher({}, bundle_link());
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.err, "");
    ASSERT_TRUE(fs::is_symlink(bundle_link())) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(bundle_link()), installed_launcher());
    EXPECT_EQ(sha256_hex(read_file(installed_launcher())), sha256_hex(offered));
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(components))
        << "installPath stays the copy in bin";
    EXPECT_EQ(app_runs(2).size(), 2u);
}

// A directory at "state.json" threw out of the reader and left the window
// spinning: now it is the empty state and a normal run whose saves fail.
TEST_F(LauncherE2E, DirectoryAtStateFileGivesANormalRunWithSaveWarnings) {
    auto components = standard_components();
    write_version_manifest(components);
    write_launcher_manifest_for_current_binary();
    fs::create_directories(data() / "state.json");

    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, "");
    EXPECT_TRUE(contains(
        run.log,
        " WARN zel_launcher: Cannot save state: Write error: Is a directory (os error 21)\n"))
        << run.log;
    EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), "backend jar v1");
    EXPECT_EQ(mode_of(data() / "app" / APP_SCRIPT_PATH), fs::perms(0755));
    EXPECT_TRUE(fs::is_directory(data() / "state.json"));
    EXPECT_EQ(app_runs(1).size(), 1u);
}

// Temporary files of killed saves and copies stayed for ever. They go at the
// next start, but only once no other launcher holds the lock; a download
// kept for resuming stays.
TEST_F(LauncherE2E, LeftoversOfKilledRunsAreRemovedOnceTheLockIsOurs) {
    auto components = standard_components();
    ASSERT_NO_FATAL_FAILURE(install_first(components));
    const std::string state = read_file(data() / "state.json");

    const fs::path leftovers[] = {data() / "state.json.tmp-4242",
                                  data() / "bin" / ".KESTRALVINE ZEL Client.q7Zx2B"};
    for (const auto& path : leftovers)
        write_file(path, "cut off");
    const fs::path kept_download = data() / "temp" / "launcher_update_tmp";
    write_file(kept_download, "first half of a launcher");

    std::optional<InstallLock> held;
    {
        auto lock = InstallLock::acquire(data() / "launcher.lock");
        ASSERT_TRUE(lock) << lock.error();
        held.emplace(std::move(*lock));
    }
    pid_t launcher = start_launcher();
    ASSERT_GT(launcher_process(launcher), 0);
    std::this_thread::sleep_for(500ms);
    for (const auto& path : leftovers)
        EXPECT_TRUE(fs::exists(path)) << path << " removed while another launcher held the lock";
    held.reset();

    EXPECT_EQ(exit_status(launcher), 0);
    for (const auto& path : leftovers)
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(read_file(kept_download), "first half of a launcher");
    EXPECT_EQ(read_file(data() / "state.json"), state);
    EXPECT_EQ(app_runs(2).size(), 2u);
}

}  // namespace
}  // namespace zel::e2e
