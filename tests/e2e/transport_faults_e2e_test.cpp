// Bad luck and odd servers met by the real launcher: a stale lock owner on a
// file system without locks, manifests compressed unasked, and a certificate
// the launcher refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/encoded_serving.h"
#include "platform/platform.h"

namespace zel::e2e {
namespace {

using testing::read_file;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The log entry after the first one that ends with `entry` ("" if none).
std::string entry_after(const std::string& log, const std::string& entry) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.ends_with(entry)) {
            return std::getline(lines, line) ? line : "";
        }
    }
    return "";
}

// flock answering ENOLCK in the launcher, as on some network homes.
// A live process of this user's that waits until the test ends it (by
// closing its pipe, then reaping it by its pid), standing for a stranger
// under a recorded pid.
struct LiveProcess {
    pid_t pid = -1;
    int release = -1;
    LiveProcess() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            char cue;
            (void)!::read(fds[0], &cue, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        release = fds[1];
    }
    ~LiveProcess() { end(); }
    void end() {
        if (release >= 0) {
            ::close(release);
            release = -1;
        }
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

std::map<std::string, std::string> without_locks() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    return {{"LD_PRELOAD", ZEL_NO_FLOCK_LIBRARY},
            {"ASAN_OPTIONS", asan_options + "verify_asan_link_order=0"}};
}

// On a file system without locks, a "launcher.lock.pid" left by a launcher
// whose pid now names another live process (reused after a reboot) kept
// every later launcher waiting for good, logging nothing.
TEST_F(LauncherE2E, Issue36Fault2_StaleLockOwnerWithAReusedPidNoLongerBlocksTheLauncher) {
    LiveProcess other_process;
    ASSERT_GT(other_process.pid, 0);
    const pid_t other = other_process.pid;
    const fs::path owner = data() / "launcher.lock.pid";
    testing::write_file(owner, std::to_string(other) + " 00000000-0000-0000-0000-000000000000:1\n");

    write_version_manifest(standard_components("v1"));
    write_launcher_manifest_for_current_binary();
    auto run = run_launcher(without_locks());
    other_process.end();

    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.err, "") << run.log;
    EXPECT_FALSE(contains(run.log, "install lock")) << run.log;
    EXPECT_EQ(app_runs(1).size(), 1u) << run.log;
    EXPECT_TRUE(fs::exists(data() / "state.json"));
    // Let go with the run, and nothing of the takeover is left.
    std::vector<std::string> lock_files;
    for (const auto& entry : fs::directory_iterator(data())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("launcher.lock"))
            lock_files.push_back(name);
    }
    EXPECT_EQ(lock_files, std::vector<std::string>{"launcher.lock"});
}

// A live launcher that never lets go of the owner file (hung, or stopped in
// a debugger) is waited for only so long: then the run starts as when the
// lock cannot be taken, the installed version offline. The launcher's sleeps
// return at once here and move its monotonic clock on, so the 2 minutes pass
// without the test waiting for them.
TEST_F(LauncherE2E, Issue36Fault2_LiveLockOwnerIsWaitedForBoundedlyThenTheAppStartsOffline) {
    const auto v1 = standard_components("v1");
    ASSERT_NO_FATAL_FAILURE(install_first(v1));
    const std::string state = read_file(data() / "state.json");
    write_version_manifest(standard_components("v2"), "2.0.0");
    server_->clear_requests();

    LiveProcess other_process;
    ASSERT_GT(other_process.pid, 0);
    const pid_t other = other_process.pid;
    const auto started = platform::process_start_time(other);
    ASSERT_TRUE(started.has_value());
    const fs::path owner = data() / "launcher.lock.pid";
    const std::string line = std::to_string(other) + " " + *started + "\n";
    testing::write_file(owner, line);

    auto env = without_locks();
    env["LD_PRELOAD"] += std::string(":") + ZEL_SKIP_SLEEPS_LIBRARY;
    auto run = run_launcher(env, installed_launcher());
    const std::string kept = read_file(owner);
    other_process.end();

    EXPECT_EQ(run.process.err, "") << run.log;
    EXPECT_TRUE(contains(run.log,
                         " WARN zel_launcher: Cannot take the install lock, so nothing is "
                         "installed or updated in this run: Cannot create " +
                             owner.string() + ": held by process " + std::to_string(other) +
                             " for more than 120 s\n"))
        << run.log;
    EXPECT_EQ(kept, line) << "the live owner's file is left alone";
    EXPECT_EQ(read_file(data() / "state.json"), state);
    EXPECT_TRUE(server_->requests().empty());
    auto runs = app_runs(2);
    ASSERT_EQ(runs.size(), 2u) << run.log;
    EXPECT_EQ(tag_of(runs.back()), "v1");
}

// A server that gzip-encoded the JSON unasked broke every start ("error
// decoding response body"). The manifests are decoded; a component labelled
// gzip is kept exactly as served (a .tar.gz is not decoded twice); the
// requests still ask for no encoding.
TEST_F(LauncherE2E, Issue36Fault8_ManifestsCompressedUnaskedStillInstall) {
    const auto components = standard_components("v1");
    write_version_manifest(components);
    write_launcher_manifest_for_current_binary();
    for (const char* name : {"version.json", "launcher-version.json"})
        serve_gzip_labelled(*server_, public_dir(), name, true);
    for (const Component& c : components)
        serve_gzip_labelled(*server_, public_dir(), c.url, false);

    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.err, "") << run.log;
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(components));
    EXPECT_EQ(app_runs(1).size(), 1u) << run.log;
    const auto requests = server_->requests();
    EXPECT_EQ(requests.size(), 2u + components.size());
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt) << request.path;
        EXPECT_EQ(request.header("TE"), std::nullopt) << request.path;
    }
}

// A TLS failure logged only "error sending request for url (...)": support
// could not tell a proxy that inspects TLS from a dead server. The text
// stays, and the TLS library's reason follows on an entry of its own.
TEST_F(LauncherE2E, Issue36Fault11_RefusedCertificateIsNamedInTheLog) {
    testing::HttpTestServer tls(testing::make_self_signed_identity());
    update_url_ = tls.base_url();
    auto run = run_launcher();
    EXPECT_EQ(run.process.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
    const std::string cause =
        " WARN zel_launcher: Cause: SSL certificate problem: self-signed certificate";
    for (const std::string& entry :
         {"Cannot check launcher updates: Failed to fetch launcher-version.json: error sending "
          "request for url (" +
              tls.url("/launcher-version.json") + ")",
          "Cannot fetch version.json: Failed to fetch version.json: error sending request for "
          "url (" +
              tls.url("/version.json") + ")"}) {
        EXPECT_TRUE(contains(run.log, entry + "\n")) << run.log;
        EXPECT_TRUE(entry_after(run.log, entry).ends_with(cause)) << run.log;
    }
    EXPECT_TRUE(tls.requests().empty());
}

}  // namespace
}  // namespace zel::e2e
