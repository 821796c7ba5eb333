// The workflow's own helpers: blocking work handed off and awaited, and the
// lock that serializes concurrently started launchers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "workflow/blocking.h"
#include "workflow/install_lock.h"

namespace zel {
namespace {

TEST(RunBlockingTest, ResultsComeBackAndCrashesBecomeJoinErrors) {
    const auto caller = std::this_thread::get_id();
    auto ok = run_blocking([&]() -> Result<bool> { return std::this_thread::get_id() != caller; });
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok) << "the work must run off the calling thread";

    auto failed = run_blocking([]() -> Status { return fail("Cannot remove /x: boom"); });
    EXPECT_EQ(failed.error(), "Cannot remove /x: boom");

    auto crashed = run_blocking([]() -> Status { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(crashed.error(), "Task join error: task panicked with message \"disk on fire\"");

    auto odd = run_blocking([]() -> Status { throw 42; });
    EXPECT_EQ(odd.error(), "Task join error: task panicked");
}

TEST(InstallLockTest, SecondHolderWaitsForTheFirst) {
    testing::TempDir dir;
    const auto path = dir / "launcher.lock";

    // The first holder is another process (a lock shared through fork would
    // not show the wait). It takes the lock, says so, and lets go on cue.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto lock = InstallLock::acquire(path);
        char said = lock && !lock->waited() ? 'l' : 'x';
        (void)!write(locked[1], &said, 1);
        char cue;
        (void)!read(release[0], &cue, 1);
        _exit(0);
    }
    char said = 0;
    ASSERT_EQ(read(locked[0], &said, 1), 1);
    ASSERT_EQ(said, 'l');

    std::atomic<bool> acquired{false};
    bool waited = false;
    std::thread second([&] {
        auto lock = InstallLock::acquire(path);
        acquired = lock.has_value();
        waited = lock && lock->waited();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired.load()) << "the second holder did not wait";
    char cue = 'r';
    ASSERT_EQ(write(release[1], &cue, 1), 1);
    second.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(waited);
    int status = 0;
    waitpid(holder, &status, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]})
        close(fd);
}

TEST(InstallLockTest, UnopenableLockFileIsAnError) {
    testing::TempDir dir;
    auto lock = InstallLock::acquire(dir / "missing" / "launcher.lock");
    ASSERT_FALSE(lock.has_value());
    EXPECT_TRUE(lock.error().starts_with("Cannot open ")) << lock.error();
}

}  // namespace
}  // namespace zel
