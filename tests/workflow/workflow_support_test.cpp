// The workflow's own helpers: blocking work handed off and awaited, and the
// lock that serializes concurrently started launchers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "workflow/blocking.h"
#include "workflow/install_lock.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// The four calls pin run_blocking's contract: a value comes back from another thread, a returned
// failure passes through word for word, a thrown std::exception becomes a join error quoting its
// what() text, and a throw of anything else gives the join error with no message.
TEST(RunBlockingTest, ResultsComeBackAndCrashesBecomeJoinErrors) {
    const auto caller = std::this_thread::get_id();
    // The thread ids are compared inside the work itself, so true means the work ran on a thread
    // other than the caller's.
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
    // The locked pipe carries one byte from the holder once acquire returns ('l' only when it got
    // the lock without waiting). The release pipe carries the parent's cue, so the holder lets go
    // only when told.
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child ends with _exit, so the forked copy of the test framework runs no teardown or
    // atexit handlers.
    if (holder == 0) {
        auto lock = InstallLock::acquire(path);
        char said = lock && !lock->waited() ? 'l' : 'x';
        (void)!write(locked[1], &said, 1);
        char cue;
        (void)!read(release[0], &cue, 1);
        _exit(0);
    }
    char said = 0;
    // Blocking on this read makes sure the child holds the lock before the second acquire starts,
    // so the timing check below cannot race the child's own acquire.
    ASSERT_EQ(read(locked[0], &said, 1), 1);
    ASSERT_EQ(said, 'l');

    // acquired is atomic because the main thread reads it while the thread may still write it;
    // waited is read only after join.
    std::atomic<bool> acquired{false};
    bool waited = false;
    std::thread second([&] {
        auto lock = InstallLock::acquire(path);
        acquired = lock.has_value();
        waited = lock && lock->waited();
    });
    // A second acquire that returned within this 200 ms window, while the child still holds the
    // lock, shows the lock did not serialize.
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
    // The folder "missing" is never created, so the lock file cannot be opened. The test fixes
    // only the message's beginning.
    auto lock = InstallLock::acquire(dir / "missing" / "launcher.lock");
    ASSERT_FALSE(lock.has_value());
    EXPECT_TRUE(lock.error().starts_with("Cannot open ")) << lock.error();
}

// A directory at "launcher.lock" made every launcher run unlocked: two
// updated the same jar at once and left it with blocks of zeros.
TEST(InstallLockTest, OddEntriesAtTheLockNameAreReplacedWithoutFollowingLinks) {
    // Each case's make builds an entry at the lock path, given a file outside the lock's folder
    // that must come through unchanged.
    struct Case {
        const char* what;
        void (*make)(const fs::path& lock, const fs::path& outside);
    } cases[] = {
        {"directory with files",
         [](const fs::path& lock, const fs::path&) { testing::write_file(lock / "x" / "y", "y"); }},
        {"link to a file",
         [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
        {"link to a directory",
         [](const fs::path& lock, const fs::path& outside) {
             // This link points at the folder that holds the outside file, so following it would
             // act on that folder.
             fs::create_directory_symlink(outside.parent_path(), lock);
         }},
        {"dangling link",
         [](const fs::path& lock, const fs::path& outside) {
             fs::create_symlink(outside / "no", lock);
         }},
        {"FIFO", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const fs::path outside = dir / "elsewhere" / "precious";
        testing::write_file(outside, "keep");
        const fs::path path = dir / "data" / "launcher.lock";
        fs::create_directories(path.parent_path());
        c.make(path, outside);
        auto lock = InstallLock::acquire(path);
        ASSERT_TRUE(lock.has_value()) << lock.error();
        // symlink_status inspects the entry itself rather than a link's target, so a link left in
        // place fails this check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(testing::read_file(outside), "keep");
        // The outside folder must still hold exactly its one file: nothing was deleted through a
        // link, and no lock file was made there by following one.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.parent_path()), {}), 1);
    }
}

// These three functions have the LockCall shape and always fail with a chosen errno. ENOLCK and
// ENOTSUP select the owner-file lock, and EIO must surface as an error.
int no_locks_enolck(int, int) {
    errno = ENOLCK;
    return -1;
}
int no_locks_enotsup(int, int) {
    errno = ENOTSUP;
    return -1;
}
int broken_locks(int, int) {
    errno = EIO;
    return -1;
}

// A process that has ended, so that its id names no process now.
pid_t gone_process() {
    // The child exits at once and waitpid reaps it, so the returned id names no living process.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// Some network homes cannot lock (ENOLCK, ENOTSUP), and the run went on
// unlocked: the lock is then a file made exclusively, holding the owner's id.
TEST(InstallLockTest, FileSystemWithoutLocksUsesAnExclusiveOwnerFile) {
    // Both "cannot lock" errnos must lead to the same owner-file behaviour, so the whole sequence
    // runs once for each.
    for (InstallLock::LockCall no_locks : {&no_locks_enolck, &no_locks_enotsup}) {
        testing::TempDir dir;
        const fs::path path = dir / "launcher.lock";
        const fs::path owner = dir / "launcher.lock.pid";
        EXPECT_EQ(InstallLock::owner_file(path), owner);
        {
            auto lock = InstallLock::acquire(path, no_locks);
            ASSERT_TRUE(lock.has_value()) << lock.error();
            EXPECT_FALSE(lock->waited());
            EXPECT_EQ(testing::read_file(owner), InstallLock::owner_line(getpid()));
        }
        EXPECT_FALSE(fs::exists(owner)) << "let go with the lock";

        // Left by a process that is gone (killed, or closed mid-run): taken over.
        testing::write_file(owner, std::to_string(gone_process()) + "\n");
        {
            auto lock = InstallLock::acquire(path, no_locks);
            ASSERT_TRUE(lock.has_value()) << lock.error();
            EXPECT_FALSE(lock->waited());
            EXPECT_EQ(testing::read_file(owner), InstallLock::owner_line(getpid()));
        }
        // Left by this very process before it relaunched itself by exec.
        testing::write_file(owner, std::to_string(getpid()) + "\n");
        {
            // An owner file naming getpid() itself is taken without waiting, since exec keeps the
            // process id.
            auto lock = InstallLock::acquire(path, no_locks);
            ASSERT_TRUE(lock.has_value()) << lock.error();
            EXPECT_FALSE(lock->waited());
        }

        // Held by a live process: waited for until it lets go.
        int locked[2], release[2];
        ASSERT_EQ(pipe(locked), 0);
        ASSERT_EQ(pipe(release), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        // The inner block ends the child's lock before _exit, which runs no destructors; without
        // it the owner file would stay behind and the second acquire would never get the lock.
        if (holder == 0) {
            {
                auto lock = InstallLock::acquire(path, no_locks);
                char said = lock ? 'l' : 'x';
                (void)!write(locked[1], &said, 1);
                char cue;
                (void)!read(release[0], &cue, 1);
            }
            _exit(0);
        }
        char said = 0;
        ASSERT_EQ(read(locked[0], &said, 1), 1);
        ASSERT_EQ(said, 'l');
        std::atomic<bool> acquired{false};
        bool waited = false;
        std::thread second([&] {
            auto lock = InstallLock::acquire(path, no_locks);
            acquired = lock.has_value();
            waited = lock && lock->waited();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
}

// EIO is not one of the no-locking errnos, so acquire must report it with its system text and
// number and create no owner file.
TEST(InstallLockTest, OtherLockFailuresAreErrors) {
    testing::TempDir dir;
    const fs::path path = dir / "launcher.lock";
    auto lock = InstallLock::acquire(path, &broken_locks);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), "Cannot lock " + path.string() + ": Input/output error (os error 5)");
    EXPECT_FALSE(fs::exists(InstallLock::owner_file(path)));
}

}  // namespace
}  // namespace zel
