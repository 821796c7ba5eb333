// The platform services the launcher's installation, self-update and launch
// rest on: lossy path display, process replacement and
// detached starting. The running executable's path and a successful process
// replacement are shown by the probe launcher's process tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"

namespace zel::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each case pairs raw bytes with how they must be shown. A maximal invalid run becomes one
// replacement. "\xE2\x82" is a cut-off three-byte sequence, so it gives one replacement, and the
// following "z" survives. "\xC0\xAF" gives two, since C0 never starts a valid sequence.
// "\xED\xA0\x80" gives three, since ED accepts only 80–9F next. "\xF4\x90..." gives four, since F4
// accepts only 80–8F next. "\xF4\x8F\xBF\xBF" is the highest valid code point and passes
// unchanged.
TEST(LossyUtf8Test, EachMaximalInvalidSequenceBecomesOneReplacementCharacter) {
    // The UTF-8 encoding of the replacement character that every invalid run turns into.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"/Users/ann/Downloads", "/Users/ann/Downloads"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFFz", "a" + R + "z"},
        {"\x80", R},
        {"\xE2\x82", R},
        {"\xE2\x82z", R + "z"},
        {"\xF0\x9F\x98", R},
        {"\xC0\xAF", R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(lossy_utf8(c.bytes), c.shown);
        // Showing a path must agree byte for byte with the lossy conversion of its native bytes.
        EXPECT_EQ(display_path(std::filesystem::path(c.bytes)), c.shown);
        // Valid input is exactly the input the lossy conversion leaves unchanged, so the validity
        // check is tied to the same cases.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.shown);
    }
}

// With a null new set, SIG_BLOCK changes nothing and only reads the calling thread's current mask.
sigset_t blocked_now() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

// Whatever replace_process does to the signal mask on its way to exec, a failed attempt must
// return the errno and leave the caller's mask as it was.
TEST(ReplaceProcessTest, FailureReturnsTheErrorAndKeepsTheSignalMask) {
    TempDir tmp;
    write_file(tmp / "not-executable", "#!/bin/sh\n");
    // Mode 0644 has no execute bit, so exec refuses the script with EACCES despite its shebang
    // line.
    fs::permissions(tmp / "not-executable", static_cast<fs::perms>(0644));
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigset_t saved;
    // saved holds the mask from before, restored at the end so later tests in this process run
    // with the original mask.
    pthread_sigmask(SIG_BLOCK, &usr2, &saved);

    EXPECT_EQ(replace_process(tmp / "missing"), std::unexpected(ENOENT));
    EXPECT_EQ(replace_process(tmp / "not-executable"), std::unexpected(EACCES));
    const sigset_t after = blocked_now();
    EXPECT_EQ(sigismember(&after, SIGUSR2), 1);

    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// A program that records its environment, then ends.
fs::path env_recorder(const TempDir& tmp) {
    // The output goes to env.tmp and is renamed into place, so the env file appears only once
    // complete and wait_for_file never sees half of it. The folder is quoted with single quotes
    // inside the script.
    const fs::path program = tmp / "recorder";
    write_file(program,
               "#!/bin/sh\n"
               "out='" +
                   tmp.path().native() +
                   "'\n"
                   "env > \"$out/env.tmp\" && mv \"$out/env.tmp\" \"$out/env\"\n");
    fs::permissions(program, static_cast<fs::perms>(0755));
    return program;
}

// Overrides passed to spawn_detached must replace inherited values, add new names, and leave other
// inherited variables alone.
TEST(SpawnDetachedTest, OverridesReplaceAndAddVariables) {
    TempDir tmp;
    // Sets the variable in this process, so the started program inherits it unless an override
    // replaces it.
    testing::ScopedEnv replaced("ZEL_TEST_REPLACED", "old");
    testing::ScopedEnv kept("ZEL_TEST_KEPT", "kept");

    auto started = spawn_detached(env_recorder(tmp),
                                  {{"ZEL_TEST_REPLACED", "new"}, {"ZEL_TEST_ADDED", "a=b c"}});

    ASSERT_TRUE(started) << os_error(started.error());
    ASSERT_TRUE(testing::wait_for_file(tmp / "env"));
    const std::string env = read_file(tmp / "env");
    // Searching with surrounding newlines matches whole lines, so a value like "new-ish" would not
    // count.
    EXPECT_NE(env.find("\nZEL_TEST_REPLACED=new\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("ZEL_TEST_REPLACED=old"), std::string::npos) << env;
    // The value holds '=' and a space; it must arrive verbatim, split at neither.
    EXPECT_NE(env.find("\nZEL_TEST_ADDED=a=b c\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nZEL_TEST_KEPT=kept\n"), std::string::npos) << env;
    // A detached start must leave no child of the test process behind.
    EXPECT_EQ(testing::children_of(getpid()), (std::map<int, char>{}));
}

// The probe reports its blocked signals as it finds them at its start (a
// shell would reset them itself).
TEST(SpawnDetachedTest, StartedProgramHasNoSignalsBlocked) {
    TempDir tmp;
    sigset_t all;
    sigfillset(&all);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &all, &saved);

    auto started =
        spawn_detached(ZEL_LAUNCHER_PROBE,
                       {{"PROBE_MODE", "report"}, {"PROBE_REPORT", (tmp / "report").native()}});

    // The mask is restored before the ASSERTs, because a failing ASSERT returns and would leave
    // every signal blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_TRUE(started) << os_error(started.error());
    ASSERT_TRUE(testing::wait_for_file(tmp / "report"));
    const std::string report = read_file(tmp / "report");
    // An all-zero mask means the program started with nothing blocked.
    EXPECT_TRUE(report.ends_with(" sigblk=0000000000000000\n")) << report;
}

// Libraries open descriptors without the close-on-exec flag; the
// application must get none of them, only the standard streams.
TEST(SpawnDetachedTest, OnlyTheStandardStreamsAreInherited) {
    TempDir tmp;
    // Opened without O_CLOEXEC, so only spawn_detached itself can keep this descriptor from the
    // program.
    const int leaked = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC
    // A number of 3 or more keeps the descriptor apart from the standard streams the script
    // expects open.
    ASSERT_GE(leaked, 3);
    const fs::path program = tmp / "fds";
    write_file(
        program,
        "#!/bin/sh\n"
        "for fd in 0 1 2 " +
            std::to_string(leaked) +
            "; do\n"
            "  if [ -e /proc/$$/fd/$fd ]; then echo \"$fd open\"; else echo \"$fd closed\"; fi\n"
            "done > '" +
            (tmp / "fds.tmp").native() +
            "'\n"
            "mv '" +
            (tmp / "fds.tmp").native() + "' '" + (tmp / "fds.out").native() + "'\n");
    fs::permissions(program, static_cast<fs::perms>(0755));

    // The descriptor is still open during the start and closed only after it, so a "closed" result
    // proves spawn_detached withheld it.
    auto started = spawn_detached(program, {});
    ::close(leaked);

    ASSERT_TRUE(started) << os_error(started.error());
    ASSERT_TRUE(testing::wait_for_file(tmp / "fds.out"));
    EXPECT_EQ(read_file(tmp / "fds.out"),
              "0 open\n1 open\n2 open\n" + std::to_string(leaked) + " closed\n");
}

// An exec that fails must come back to the caller as its errno, and must leave no child behind.
TEST(SpawnDetachedTest, RefusedStartIsReportedWithItsErrno) {
    TempDir tmp;
    write_file(tmp / "plain", "#!/bin/sh\n");
    fs::permissions(tmp / "plain", static_cast<fs::perms>(0644));
    struct Case {
        fs::path program;
        int err;
    };
    const std::vector<Case> cases = {
        {tmp / "missing", ENOENT},
        {tmp / "plain", EACCES},
        {tmp / "plain" / "below-a-file", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto started = spawn_detached(c.program, {});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.err);
    }
    EXPECT_EQ(testing::children_of(getpid()), (std::map<int, char>{}));
}

// share_file's ways down: a clone where the file system has them, else a
// hard link, else an error for the caller to copy on; nothing is left at
// the new name after a failure.
TEST(ShareFileTest, CloneElseLinkElseAnErrorThatLeavesNothing) {
    TempDir tmp;
    struct stat tmp_st {
    }, shm_st{};
    // The cross-file-system case runs only if /dev/shm exists, is writable, and sits on a
    // different device than the temp folder.
    const bool other_fs = ::stat("/dev/shm", &shm_st) == 0 &&
                          ::stat(tmp.path().c_str(), &tmp_st) == 0 &&
                          shm_st.st_dev != tmp_st.st_dev && ::access("/dev/shm", W_OK) == 0;
    struct Case {
        const char* what;
        // Empty braces leave every sharing way enabled.
        SharingWays ways;
        bool across_file_systems = false;
        // Run between opening the source and sharing it.
        void (*meanwhile)(const fs::path& source) = nullptr;
        int err = 0;  // 0: shared
    };
    const Case cases[] = {
        {"every way", {}},
        {"links only", {.clone = false}},
        {"neither", {.clone = false, .link = false}, false, nullptr, ENOTSUP},
        {"across file systems", {}, true, nullptr, EXDEV},
        {"source replaced after it was opened",
         {.clone = false},
         false,
         [](const fs::path& source) {
             fs::remove(source);
             write_file(source, "someone else's\n");
         },
         ESTALE},
    };
    // n gives each case its own source and target folders. It grows only for cases that run,
    // because a skipped case continues before the increment.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.across_file_systems && !other_fs) {
            continue;  // no second file system here
        }
        const fs::path from_dir =
            c.across_file_systems
                ? fs::path("/dev/shm") / (tmp.path().filename().native() + std::to_string(n))
                : tmp / ("from" + std::to_string(n));
        const fs::path to_dir = tmp / ("to" + std::to_string(n++));
        fs::create_directories(from_dir);
        fs::create_directories(to_dir);
        const fs::path source = from_dir / "lib.so";
        write_file(source, "shared bytes\n");
        // An unusual mode and an exact mtime (UTIME_OMIT keeps atime) let the checks below prove
        // the shared file carries both over.
        ASSERT_EQ(::chmod(source.c_str(), 0751), 0);
        const timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        const int from_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int from_dir_fd = ::open(from_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int to_dir_fd = ::open(to_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat opened {};
        // Records the opened file's inode, so a link result can be told apart from a clone.
        ASSERT_EQ(::fstat(from_fd, &opened), 0);
        if (c.meanwhile != nullptr) {
            c.meanwhile(source);
        }

        // In the ESTALE case, the name "lib.so" now names a different file than from_fd, and
        // share_file must refuse rather than share the newcomer.
        auto shared = share_file(from_fd, from_dir_fd, "lib.so", to_dir_fd, "copy.so", c.ways);
        ::close(from_fd);
        ::close(from_dir_fd);
        ::close(to_dir_fd);
        if (c.err != 0) {
            ASSERT_FALSE(shared);
            EXPECT_EQ(shared.error(), c.err) << os_error(shared.error());
            // symlink_status counts even a dangling link as something left at the new name.
            EXPECT_FALSE(fs::exists(fs::symlink_status(to_dir / "copy.so")));
        } else {
            ASSERT_TRUE(shared) << os_error(shared.error());
            struct stat st {};
            ASSERT_EQ(::lstat((to_dir / "copy.so").c_str(), &st), 0);
            EXPECT_EQ(read_file(to_dir / "copy.so"), "shared bytes\n");
            EXPECT_EQ(st.st_mode & 07777, 0751u);
            EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
            // Only a hard link shares the source's inode; a clone has its own.
            EXPECT_EQ(st.st_ino == opened.st_ino, *shared == Sharing::Link);
            // With cloning turned off, a link is the only way left to succeed.
            if (!c.ways.clone) {
                EXPECT_EQ(*shared, Sharing::Link);
            }
        }
        if (c.across_file_systems) {
            fs::remove_all(from_dir);
        }
    }
}

// "/d/apps/x" starts with the string "/d/app" yet lies outside it. The folder itself counts as
// within, and a trailing slash on the folder makes no difference.
TEST(LiesWithinTest, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    };
    const Case cases[] = {
        {"/d/app/x", "/d/app", true},   {"/d/app", "/d/app", true}, {"/d/app/x", "/d/app/", true},
        {"/d/apps/x", "/d/app", false}, {"/d/ap", "/d/app", false}, {"/d", "/d/app", false},
        {"/e/app/x", "/d/app", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(lies_within(c.path, c.folder), c.within);
    }
}

// A program started from a copy of a system executable inside `folder`; the
// test ends it by its pid.
struct ProgramInFolder {
    pid_t pid = -1;
    fs::path executable;
    ProgramInFolder(const fs::path& folder, const char* name) {
        fs::create_directories(folder);
        executable = folder / name;
        fs::copy_file("/bin/sleep", executable);
        // owner_all makes the copy executable for its owner, which exec needs.
        fs::permissions(executable, fs::perms::owner_all);
        // The pipe's write end closes on exec: end of file says the child's
        // image is the copy's.
        int ready[2];
        // The child inherits both ends of the pipe. The parent waits for end of file, which comes
        // once the child's exec closes its write end, or once the child exits after a failed exec.
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid = ::fork();
        // The child runs the copy under the given name for 600 seconds. If exec fails, _exit(127)
        // ends it without running the parent's cleanup.
        if (pid == 0) {
            ::execl(executable.c_str(), name, "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte;
        // read is retried only when a signal interrupts it; end of file or any other result ends
        // the wait.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~ProgramInFolder() { stop(); }
    // Reaping after SIGKILL leaves no zombie for later searches to find. Setting pid to -1 turns a
    // second call, such as the destructor's, into a no-op.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

TEST(ProgramsRunningFromTest, FindsOnlyProcessesWhoseExecutableLiesInsideAFolder) {
    TempDir tmp;
    // Canonical paths are used because the found executable is compared exactly with the one
    // started, and the temp folder may be reached through a link.
    const fs::path root = fs::canonical(tmp.path());
    ProgramInFolder app(root / "app/Contents/MacOS", "Client");
    ProgramInFolder sibling(root / "apps", "Other");

    // "apps" must not match "app". The folders "jre" and "missing" hold nothing or don't exist;
    // neither may cause an error or a false match.
    const auto found = programs_running_from({root / "app", root / "jre", root / "missing"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, app.pid);
    EXPECT_EQ(found[0].executable, app.executable);

    // A folder reached through a link is the folder it resolves to.
    fs::create_directory_symlink(root / "app", root / "link");
    EXPECT_EQ(programs_running_from({root / "link"}).size(), 1u);

    // Once the only process in the folder is gone, nothing may be reported.
    app.stop();
    EXPECT_TRUE(programs_running_from({root / "app"}).empty());
}

// The process keeps running after its executable's name is removed, but it must no longer count as
// running from the folder.
TEST(ProgramsRunningFromTest, AnExecutableDeletedSinceItStartedLiesNowhere) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    ProgramInFolder app(root / "app", "Client");
    ASSERT_EQ(programs_running_from({root / "app"}).size(), 1u);
    fs::remove(app.executable);
    EXPECT_TRUE(programs_running_from({root / "app"}).empty());
}

}  // namespace
}  // namespace zel::platform
