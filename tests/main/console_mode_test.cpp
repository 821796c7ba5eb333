// The real launcher binary without a display: console mode, its output
// streams, exit status, and where the log goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "support/temp_dir.h"

namespace zel {
namespace {

using testing::ProcessOptions;
using testing::read_file;
using testing::run_with_private_applications;
using testing::TempDir;

const char* const LAUNCHER = ZEL_LAUNCHER_BINARY;

// No display, no server (nothing listens on port 9 of the loopback).
ProcessOptions headless(const TempDir& home) {
    ProcessOptions options;
    options.set_env["HOME"] = home.path().string();
    options.set_env["ZEL_UPDATE_URL"] = "http://127.0.0.1:9";
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SPDLOG_LEVEL", "NO_COLOR"};
    options.cwd = home.path();
    return options;
}

TEST(ConsoleModeTest, FailureIsOneErrorLineAndExitStatusZero) {
    TempDir home;
    auto result = run_with_private_applications(LAUNCHER, home / "apps", headless(home));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "ERROR: Update failed: Internet connection required for first install.\n");

    const std::string log = read_file(home / ".kestralvine-zel-client" / "launcher.log");
    EXPECT_NE(log.find(" INFO zel_launcher: Starting UI...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR zel_launcher: UI failed: "), std::string::npos) << log;
    EXPECT_NE(log.find(" WARN zel_launcher: Falling back to headless mode...\n"), std::string::npos)
        << log;
}

// A crash on the worker: its report is the one error line, with the place
// relative to the source tree, and no "Update failed" line follows it.
TEST(ConsoleModeTest, WorkerCrashIsTheOneReportLineAndExitStatusZero) {
    TempDir home;
    auto options = headless(home);
    options.set_env["ZEL_TEST_WORKER_CRASH"] = "state.json unreadable";
    auto result =
        run_with_private_applications(ZEL_CRASHING_LAUNCHER_BINARY, home / "apps", options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex("ERROR: Launcher crashed: src/main/worker\\.cpp:[0-9]+:[0-9]+:\n"
                               "state\\.json unreadable\n")))
        << result.err;
}

// With a full disk the logging library wrote "[*** LOG ERROR ... ***]" lines
// to the standard error stream, where only the failure line belongs.
TEST(ConsoleModeTest, LogWriteFailuresStayOffTheErrorStream) {
    TempDir home;
    std::filesystem::create_directories(home / ".kestralvine-zel-client");
    std::filesystem::create_symlink("/dev/full", home / ".kestralvine-zel-client" / "launcher.log");
    auto result = run_with_private_applications(LAUNCHER, home / "apps", headless(home));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
}

TEST(ConsoleModeTest, EachStartTruncatesTheLog) {
    TempDir home;
    run_with_private_applications(LAUNCHER, home / "apps", headless(home));
    run_with_private_applications(LAUNCHER, home / "apps", headless(home));
    const std::string log = read_file(home / ".kestralvine-zel-client" / "launcher.log");
    std::size_t first = log.find("Starting UI...");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Starting UI...", first + 1), std::string::npos) << log;
}

// HOME is a regular file, so neither the data directory nor the log file can
// be created: entries go to the standard output instead.
TEST(ConsoleModeTest, UnusableDataDirectoryLogsToStandardOutput) {
    TempDir dir;
    testing::write_file(dir / "home", "not a directory");
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool coloured;
        bool info_shown;
        std::string stderr_prefix;  // what the filter variable makes the launcher warn first
    };
    const Case cases[] = {
        {"coloured by default", {}, true, true, ""},
        {"NO_COLOR turns colour off", {{"NO_COLOR", "1"}}, false, true, ""},
        {"empty NO_COLOR keeps colour", {{"NO_COLOR", ""}}, true, true, ""},
        {"filter variable keeps only errors",
         {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "error"}},
         false,
         false,
         ""},
        {"per-target directive",
         {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "warn,zel_launcher=info"}},
         false,
         true,
         ""},
        {"unparsable filter falls back to INFO",
         {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "loud"}},
         false,
         true,
         "Warning: ignoring invalid SPDLOG_LEVEL value \"loud\"\n"},
    };
    for (const auto& c : cases) {
        TempDir cwd;
        ProcessOptions options = headless(cwd);
        options.set_env["HOME"] = (dir / "home").string();
        for (const auto& [k, v] : c.env)
            options.set_env[k] = v;
        auto result = run_with_private_applications(LAUNCHER, cwd / "apps", options);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err,
                  c.stderr_prefix +
                      "ERROR: Update failed: Internet connection required for first install.\n");
        EXPECT_EQ(result.out.find("\x1b[") != std::string::npos, c.coloured) << result.out;
        EXPECT_EQ(result.out.find("Starting UI...") != std::string::npos, c.info_shown)
            << result.out;
        EXPECT_NE(result.out.find("UI failed: "), std::string::npos) << result.out;
        if (!c.coloured) {
            const std::regex line(
                "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z ERROR zel_launcher: UI "
                "failed: .*\n");
            EXPECT_TRUE(std::regex_search(result.out, line)) << result.out;
        }
    }
}

}  // namespace
// The window's libraries are loaded only when a window is about to open:
// with them unloadable, a launcher told there is a display starts all the
// same, says why the window failed and goes on in the console mode; a tar
// reader that cannot be loaded is not missed either until a tar.gz comes.
TEST(ConsoleModeTest, WindowLibraryThatCannotBeLoadedFallsBackToTheConsole) {
#ifndef ZEL_LAZY_LIBRARIES
    GTEST_SKIP() << "this build links the window's libraries";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "hiding a system library needs root (a private mount namespace)";
    }
    TempDir home;
    ProcessOptions options = headless(home);
    std::erase(options.unset_env, "DISPLAY");
    options.set_env["DISPLAY"] = ":97";  // never reached: the window's library cannot be loaded
    options.args = {
        "-m",
        "sh",
        "-c",
        "for lib in libglfw.so.3 libarchive.so.13; do\n"
        "  file=$(ldconfig -p | sed -n \"s|.*$lib .*=> ||p\" | head -n 1)\n"
        "  [ -n \"$file\" ] && mount --bind /dev/null \"$(readlink -f \"$file\")\" || exit 77\n"
        "done\n"
        "exec \"$@\"",
        "sh",
        testing::private_applications_script().string(),
        (home / "apps").string(),
        LAUNCHER};
    auto result = testing::run_process("/usr/bin/unshare", options);
    if (result.exit_code == 77 || result.err.find("unshare: ") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << result.err;
    }
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "ERROR: Update failed: Internet connection required for first install.\n");

    const std::string log = read_file(home / ".kestralvine-zel-client" / "launcher.log");
    EXPECT_NE(log.find("ERROR zel_launcher: UI failed: UI error: "), std::string::npos) << log;
    EXPECT_NE(log.find("libglfw.so.3"), std::string::npos) << log;
    EXPECT_NE(log.find(" WARN zel_launcher: Falling back to headless mode...\n"), std::string::npos)
        << log;
#endif
}

}  // namespace zel
