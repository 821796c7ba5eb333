// The platform services the launcher's installation, self-update and launch
// rest on: lossy path display, process replacement and
// detached starting. The running executable's path and a successful process
// replacement are shown by the probe launcher's process tests.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"

namespace zel::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(LossyUtf8Test, EachMaximalInvalidSequenceBecomesOneReplacementCharacter) {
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
        EXPECT_EQ(display_path(std::filesystem::path(c.bytes)), c.shown);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.shown);
    }
}

sigset_t blocked_now() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

TEST(ReplaceProcessTest, FailureReturnsTheErrorAndKeepsTheSignalMask) {
    TempDir tmp;
    write_file(tmp / "not-executable", "#!/bin/sh\n");
    fs::permissions(tmp / "not-executable", static_cast<fs::perms>(0644));
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &usr2, &saved);

    EXPECT_EQ(replace_process(tmp / "missing"), std::unexpected(ENOENT));
    EXPECT_EQ(replace_process(tmp / "not-executable"), std::unexpected(EACCES));
    const sigset_t after = blocked_now();
    EXPECT_EQ(sigismember(&after, SIGUSR2), 1);

    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// A program that records its environment, then ends.
fs::path env_recorder(const TempDir& tmp) {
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

TEST(SpawnDetachedTest, OverridesReplaceAndAddVariables) {
    TempDir tmp;
    testing::ScopedEnv replaced("ZEL_TEST_REPLACED", "old");
    testing::ScopedEnv kept("ZEL_TEST_KEPT", "kept");

    auto started = spawn_detached(env_recorder(tmp),
                                  {{"ZEL_TEST_REPLACED", "new"}, {"ZEL_TEST_ADDED", "a=b c"}});

    ASSERT_TRUE(started) << os_error(started.error());
    ASSERT_TRUE(testing::wait_for_file(tmp / "env"));
    const std::string env = read_file(tmp / "env");
    EXPECT_NE(env.find("\nZEL_TEST_REPLACED=new\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("ZEL_TEST_REPLACED=old"), std::string::npos) << env;
    EXPECT_NE(env.find("\nZEL_TEST_ADDED=a=b c\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nZEL_TEST_KEPT=kept\n"), std::string::npos) << env;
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

    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_TRUE(started) << os_error(started.error());
    ASSERT_TRUE(testing::wait_for_file(tmp / "report"));
    const std::string report = read_file(tmp / "report");
    EXPECT_TRUE(report.ends_with(" sigblk=0000000000000000\n")) << report;
}

// Libraries open descriptors without the close-on-exec flag; the
// application must get none of them, only the standard streams.
TEST(SpawnDetachedTest, OnlyTheStandardStreamsAreInherited) {
    TempDir tmp;
    const int leaked = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC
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

    auto started = spawn_detached(program, {});
    ::close(leaked);

    ASSERT_TRUE(started) << os_error(started.error());
    ASSERT_TRUE(testing::wait_for_file(tmp / "fds.out"));
    EXPECT_EQ(read_file(tmp / "fds.out"),
              "0 open\n1 open\n2 open\n" + std::to_string(leaked) + " closed\n");
}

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

}  // namespace
}  // namespace zel::platform
