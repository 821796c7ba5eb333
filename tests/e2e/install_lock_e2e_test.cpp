// An install lock that cannot be taken, against the real launcher: the run
// writes nothing unlocked and starts as if the server were unreachable.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace zel::e2e {
namespace {

using testing::read_file;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lock failed open: a launcher that could not take it went on unlocked,
// skipped the recovery and logged nothing. Here "launcher.lock" is a
// read-only mount of its own (in a private mount namespace of a child of this
// test) in an otherwise writable data directory.
TEST_F(LauncherE2E, UntakableInstallLockStartsAsForAnUnreachableServer) {
    const std::vector<Component> v1 = standard_components("v1");
    const std::vector<Component> v2 = standard_components("v2");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const fs::path lock = data() / "launcher.lock";
        testing::write_file(lock, "");
        const auto make_read_only = [&] {
            return ::mount(lock.c_str(), lock.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   ::mount(nullptr, lock.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                           nullptr) == 0;
        };
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !make_read_only()) {
            ::_exit(77);
        }
        const std::string warning =
            " WARN zel_launcher: Cannot take the install lock, so nothing is installed or "
            "updated in this run: Cannot open " +
            lock.string() + ": Read-only file system (os error 30)\n";

        // First start: the first-install error; the launcher did not install itself.
        write_version_manifest(v1);
        auto first = run_launcher();
        EXPECT_EQ(first.process.err,
                  "ERROR: Update failed: Internet connection required for first install.\n");
        EXPECT_TRUE(contains(first.log, warning)) << first.log;
        EXPECT_FALSE(fs::exists(data() / "state.json"));
        EXPECT_FALSE(fs::exists(installed_launcher()));
        EXPECT_FALSE(fs::exists(data() / "temp"));

        // Installed with the lock working, then offered v2 while it cannot be
        // taken: v1 starts as it is, nothing is downloaded.
        ::umount2(lock.c_str(), MNT_DETACH);
        EXPECT_EQ(run_launcher().process.err, "");
        EXPECT_EQ(app_runs(1).size(), 1u);
        const std::string state = read_file(data() / "state.json");
        EXPECT_TRUE(make_read_only());
        write_version_manifest(v2, "2.0.0");
        auto second = run_launcher({}, installed_launcher());
        EXPECT_EQ(second.process.err, "");
        EXPECT_TRUE(contains(second.log, warning)) << second.log;
        EXPECT_EQ(read_file(data() / "state.json"), state);
        EXPECT_FALSE(fs::exists(data() / "temp" / "jre.tar.gz"));
        auto records = app_runs(2);
        EXPECT_EQ(records.size(), 2u);
        EXPECT_TRUE(!records.empty() && contains(records.back(), "tag=v1"));
        ::umount2(lock.c_str(), MNT_DETACH);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the runs with the untakable lock failed; see above";
}

// A data directory that cannot be made (a file in its place) is not a lock
// failure: each step fails with the error it always gave, and the first
// download ends the run.
TEST_F(LauncherE2E, UnwritableDataDirectoryKeepsItsOwnErrors) {
    write_version_manifest(standard_components("v1"));
    fs::create_directories(home());
    testing::write_file(data(), "not a directory");
    auto run = run_launcher();
    EXPECT_TRUE(run.process.err.starts_with(
        "ERROR: Update failed: Failed to download Java Runtime: Cannot create directory "))
        << run.process.err;
    EXPECT_TRUE(contains(run.process.err, "Not a directory (os error 20)")) << run.process.err;
    EXPECT_FALSE(contains(run.process.out, "install lock")) << run.process.out;
    EXPECT_TRUE(contains(run.process.out, "Installation failed (non-fatal)")) << run.process.out;
    EXPECT_EQ(read_file(data()), "not a directory");
}

}  // namespace
}  // namespace zel::e2e
