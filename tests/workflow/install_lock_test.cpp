// The install lock on a file system that cannot lock: who may take over an
// owner file, how long a live owner is waited for, and that launchers taking
// over together never both win.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "workflow/install_lock.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int no_locks(int, int) {
    errno = ENOLCK;
    return -1;
}

// A clock that moves only when the lock waits.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    int sleeps = 0;
    OwnerFileWait wait(std::chrono::milliseconds limit = 10s) {
        OwnerFileWait w;
        w.now = [this] { return now; };
        w.sleep = [this](std::chrono::milliseconds d) {
            now += d;
            ++sleeps;
        };
        w.limit = limit;
        return w;
    }
};

// A live process of this user, ended with the object.
struct LiveProcess {
    pid_t pid = -1;
    int release[2] = {-1, -1};
    LiveProcess() {
        if (::pipe(release) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(release[1]);
            char cue;
            (void)!::read(release[0], &cue, 1);
            ::_exit(0);
        }
    }
    ~LiveProcess() {
        ::close(release[1]);
        ::close(release[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// A stale "launcher.lock.pid" whose pid belonged to another process blocked
// every launcher for good on a file system without locks. The file now names
// the process by id and start time; a live launcher is waited for only up to
// the limit, and then the lock fails with a reason the run logs.
TEST(InstallLockFault2Test,
     StaleOwnerFileWithAReusedPidIsTakenOverAndALiveOwnerWaitedForBoundedly) {
    LiveProcess other;
    ASSERT_GT(other.pid, 0);
    const auto started = platform::process_start_time(other.pid);
    ASSERT_TRUE(started.has_value());
    ASSERT_NE(*started, *platform::process_start_time(::getpid()));
    EXPECT_EQ(InstallLock::owner_line(other.pid),
              std::to_string(other.pid) + " " + *started + "\n");

    struct Case {
        const char* what;
        std::string line;
        bool taken;
        int sleeps;  // polls before it is taken, or before the wait runs out
    } cases[] = {
        {"pid reused by a live process of this user", std::to_string(other.pid) + " 1:2\n", true,
         0},
        {"this process, relaunched by exec", InstallLock::owner_line(::getpid()), true, 0},
        {"a live launcher", InstallLock::owner_line(other.pid), false, 100},
        {"a live process, written by an older launcher", std::to_string(other.pid) + "\n", false,
         100},
        // Garbage, or an older launcher killed between creating and writing.
        {"no process named", "", true, 100},
        {"text that names no process", "launcher\n", true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const fs::path path = dir / "launcher.lock";
        const fs::path owner = InstallLock::owner_file(path);
        testing::write_file(owner, c.line);
        FakeClock clock;
        {
            auto lock = InstallLock::acquire(path, &no_locks, clock.wait());
            EXPECT_EQ(clock.sleeps, c.sleeps);
            if (c.taken) {
                ASSERT_TRUE(lock.has_value()) << lock.error();
                EXPECT_EQ(testing::read_file(owner), InstallLock::owner_line(::getpid()));
            } else {
                ASSERT_FALSE(lock.has_value());
                EXPECT_EQ(lock.error(), "Cannot create " + owner.string() + ": held by process " +
                                            std::to_string(other.pid) + " for more than 10 s");
                EXPECT_EQ(testing::read_file(owner), c.line) << "the owner's file is kept";
            }
        }
        EXPECT_EQ(fs::exists(owner), !c.taken);
        // Only the owner file is left behind, no file of the takeover.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left.size(), c.taken ? 1u : 2u) << c.what;
    }
}

// Root's kill(pid, 0) never answers EPERM, so the check runs as "nobody"
// against a root process: this test process when it runs as root, else the
// first process of the system.
TEST(InstallLockFault2Test, AnotherUsersProcessUnderTheRecordedPidIsToldApartByItsStartTime) {
    const pid_t root_process = ::geteuid() == 0 ? ::getpid() : 1;
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 && !(::kill(1, 0) != 0 && errno == EPERM)) {
        GTEST_SKIP() << "neither root nor a user that another user's process refuses";
    }
    if (::geteuid() == 0 && nobody == nullptr) {
        GTEST_SKIP() << "no user nobody";
    }
    const auto started = platform::process_start_time(root_process);
    ASSERT_TRUE(started.has_value());
    testing::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
            ::_exit(10);
        if (::kill(root_process, 0) == 0 || errno != EPERM)
            ::_exit(11);
        const fs::path path = dir / "launcher.lock";
        const fs::path owner = InstallLock::owner_file(path);
        // The recorded pid now names another user's process.
        testing::write_file(owner, std::to_string(root_process) + " 0:0\n");
        FakeClock clock;
        {
            auto lock = InstallLock::acquire(path, &no_locks, clock.wait());
            if (!lock || clock.sleeps != 0)
                ::_exit(12);
        }
        // The very process recorded: waited for, up to the limit.
        testing::write_file(owner, std::to_string(root_process) + " " + *started + "\n");
        auto lock = InstallLock::acquire(path, &no_locks, clock.wait());
        ::_exit(!lock && clock.sleeps == 100 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: cannot become nobody, 11: no EPERM, 12: not taken over, 13: not waited for";
}

// Launchers that found the same stale file at once were seen downloading the
// same component together. Processes that all start on a stale owner file
// take turns: none finds another inside.
TEST(InstallLockFault2Test, LaunchersTakingOverAStaleFileTogetherHoldTheLockOneAtATime) {
    testing::TempDir dir;
    const fs::path path = dir / "launcher.lock";
    const fs::path owner = InstallLock::owner_file(path);
    const fs::path inside = dir / "inside";
    for (int round = 0; round < 10; ++round) {
        // A pid that names no process now, with a start time of its own.
        pid_t gone = ::fork();
        if (gone == 0)
            ::_exit(0);
        int status = 0;
        ::waitpid(gone, &status, 0);
        testing::write_file(owner, std::to_string(gone) + " 0:1\n");

        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 8; ++i) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                char cue;
                (void)!::read(go[0], &cue, 1);
                int code = 0;
                {
                    auto lock = InstallLock::acquire(path, &no_locks);
                    const int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                    if (!lock) {
                        code = 2;
                    } else if (fd < 0) {
                        code = 3;  // another holder is inside
                    } else {
                        ::usleep(2000);
                        ::unlink(inside.c_str());
                    }
                    if (fd >= 0)
                        ::close(fd);
                }
                ::_exit(code);
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]);  // end of file: every child starts at once
        for (pid_t child : children) {
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "round " << round << ": " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        EXPECT_FALSE(fs::exists(owner));
    }
}

}  // namespace
}  // namespace zel
