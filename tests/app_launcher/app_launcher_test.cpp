// Starting the installed application: a stand-in application (a shell
// script at the program path) records the environment, working directory and
// process it got, so the tests see exactly what a real application would.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_launcher/app_launcher.h"
#include "common/log.h"
#include "config/config.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"

namespace zel::app_launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// APP names both the bundle folder and the executable inside it, so the program path becomes
// app/<APP>.app/Contents/MacOS/<APP> under the data directory.
const std::string APP = "KESTRALVINE ZEL Client";

// A home with the data directory, the launcher's own ZEL_* variables cleared,
// and the place where the stand-in application reports what it saw.
struct AppSandbox {
    // tmp must stay the first member: members are built in declaration order, and every default
    // path below is derived from it.
    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path data = home / ".kestralvine-zel-client";
    fs::path program = data / "app" / (APP + ".app") / "Contents" / "MacOS" / APP;
    fs::path seen = tmp / "seen";
    std::vector<std::unique_ptr<ScopedEnv>> env;

    // A given home replaces the default one, so data and program are rebuilt from it; seen stays
    // under tmp either way.
    explicit AppSandbox(std::optional<fs::path> home_dir = std::nullopt) {
        if (home_dir) {
            home = *home_dir;
            data = home / ".kestralvine-zel-client";
            program = data / "app" / (APP + ".app") / "Contents" / "MacOS" / APP;
        }
        // The script writes into seen without creating it, so the folder must exist before the
        // application runs.
        fs::create_directories(seen);
        // config::data_dir reads HOME, which is how launch_as_a_run finds this sandbox's data
        // directory.
        set_env("HOME", home.native());
        // Unset so the test runner's own values cannot reach the application and change what each
        // case expects.
        for (const char* name :
             {"ZEL_HOME", "ZEL_JRE_PATH", "ZEL_JAR_PATH", "ZEL_UPDATE_URL", "ZEL_UI_PATH"}) {
            set_env(name, std::nullopt);
        }
    }

    // Later changes are undone first, so a variable set twice ends as it began.
    ~AppSandbox() {
        // std::vector does not promise an order for destroying its elements, so the loop pops from
        // the back to restore the variables in reverse.
        while (!env.empty()) {
            env.pop_back();
        }
    }

    // Setting a name twice pushes a second ScopedEnv, which records the first one's value; the
    // reverse undo then restores the value from before either. For example, ZEL_UI_PATH is cleared
    // by the constructor and later set by a case.
    void set_env(const std::string& name, std::optional<std::string> value) {
        env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
    }

    // The stand-in application. `before_report` runs after it has written its
    // process id and before it records what it saw.
    void install_app(std::string_view before_report = "") {
        const std::string out = seen.native();
        // pid and env are written to a .tmp file and then renamed, so a reader that polls for them
        // never sees a partly written file.
        write_file(program,
                   "#!/bin/sh\n"
                   "out='" +
                       out +
                       "'\n"
                       "echo $$ > \"$out/pid.tmp\" && mv \"$out/pid.tmp\" \"$out/pid\"\n" +
                       std::string(before_report) +
                       "\npwd > \"$out/cwd\"\n"
                       "env -0 > \"$out/env.tmp\" && mv \"$out/env.tmp\" \"$out/env\"\n");
        // Without execute bits the launch fails with a permission error, as
        // ProgramTheSystemRefusesToStartGivesTheSystemError shows.
        fs::permissions(program, static_cast<fs::perms>(0755));
    }

    // The application's environment, once it has written it.
    std::map<std::string, std::string> seen_environment() const {
        // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
        // returning void.
        EXPECT_TRUE(testing::wait_for_file(seen / "env")) << "the application did not run";
        std::map<std::string, std::string> variables;
        std::string text = read_file(seen / "env");
        std::size_t start = 0;
        // env -0 ends each entry with a NUL; for "A=1\0B=x=y\0" the loop gives A=1 and B=x=y,
        // since only the first '=' splits.
        while (start < text.size()) {
            std::size_t end = text.find('\0', start);
            std::string entry = text.substr(start, end - start);
            auto eq = entry.find('=');
            variables[entry.substr(0, eq)] = entry.substr(eq + 1);
            // A last entry with no NUL after it makes find return npos; substr then takes the rest
            // and start jumps to the end.
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return variables;
    }
};

// Starts the application as a run does: with the data directory and the
// update base URL it found once, from HOME and ZEL_UPDATE_URL.
Status launch_as_a_run() {
    // The real process environment, so the HOME set by the sandbox is the one data_dir sees.
    const platform::Env& system = platform::Env::system();
    // getenv gives null when the variable is unset; passing nullopt lets update_base_url pick the
    // default that the cases expect.
    const char* url = std::getenv("ZEL_UPDATE_URL");
    return launch_application(
        system, config::data_dir(system).value(),
        config::update_base_url(url ? std::optional<std::string_view>(url) : std::nullopt));
}

// Keeps only the ZEL_ variables, so the comparison ignores whatever else the system puts in the
// environment.
std::map<std::string, std::string> zel_variables(const std::map<std::string, std::string>& all) {
    std::map<std::string, std::string> zel;
    for (const auto& [name, value] : all) {
        if (name.starts_with("ZEL_")) {
            zel[name] = value;
        }
    }
    return zel;
}

// Logged whenever no index.html is found, whether the ui folder is missing or empty.
const std::string NO_UI_LOG =
    "info zel_launcher::app_launcher: [Launcher] No external UI found, Electron will use "
    "bundled renderer";

TEST(LaunchApplicationTest, ApplicationSeesExactlyItsVariables) {
    enum class Ui { Absent, EmptyDir, IndexHtml };
    struct Case {
        const char* name;
        Ui ui;
        std::map<std::string, std::string> launcher_env;
        std::string update_url;
        // ZEL_UI_PATH as the application must see it; "<ui>" is the data
        // directory's "ui".
        std::optional<std::string> ui_path;
        // Other ZEL_ variables that pass through.
        std::map<std::string, std::string> passed_through = {};
    };
    // Expected in every case that sets no ZEL_UPDATE_URL, since the sandbox clears the one the
    // runner had.
    const std::string default_url(config::DEFAULT_UPDATE_BASE_URL);
    const std::vector<Case> cases = {
        {"no ui, url with trailing slashes",
         Ui::Absent,
         {{"ZEL_UPDATE_URL", "http://127.0.0.1:8080/updates///"}},
         "http://127.0.0.1:8080/updates",
         std::nullopt},
        {"index.html present", Ui::IndexHtml, {}, default_url, "<ui>"},
        {"empty ui dir counts as absent; own ZEL_UI_PATH passes unchanged",
         Ui::EmptyDir,
         {{"ZEL_UI_PATH", "/opt/custom ui/"}},
         default_url,
         "/opt/custom ui/"},
        {"index.html overrides an own ZEL_UI_PATH",
         Ui::IndexHtml,
         {{"ZEL_UI_PATH", "/opt/custom-ui"}},
         default_url,
         "<ui>"},
        {"own values of the set variables are overridden",
         Ui::Absent,
         {{"ZEL_HOME", "/elsewhere"},
          {"ZEL_JRE_PATH", "/usr/bin/java"},
          {"ZEL_JAR_PATH", "/x.jar"},
          {"ZEL_UPDATE_URL", "http://127.0.0.1:9/u"},
          {"ZEL_OTHER", "kept"}},
         "http://127.0.0.1:9/u",
         std::nullopt,
         {{"ZEL_OTHER", "kept"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox per case; its destructor at the end of each iteration restores every
        // variable the case changed.
        AppSandbox box;
        // A variable outside ZEL_ that must pass through unchanged.
        box.set_env("PROBE_KEEP", "other variables stay");
        for (const auto& [name, value] : c.launcher_env) {
            box.set_env(name, value);
        }
        if (c.ui == Ui::EmptyDir) {
            fs::create_directories(box.data / "ui");
        } else if (c.ui == Ui::IndexHtml) {
            write_file(box.data / "ui" / "index.html", "<html></html>");
        }
        box.install_app();
        // Capture starts before the launch so its single log line is caught.
        testing::LogCapture log(zel::log::APP_LAUNCHER);

        auto launched = launch_as_a_run();

        ASSERT_TRUE(launched) << launched.error();
        auto seen = box.seen_environment();
        // These four are always set from the data directory and the resolved URL, whatever values
        // the launcher's own environment held.
        std::map<std::string, std::string> expected = {
            {"ZEL_HOME", box.data.native()},
            {"ZEL_JRE_PATH", (box.data / "jre" / "bin" / "java").native()},
            {"ZEL_JAR_PATH", (box.data / "java" / "electron-backend.jar").native()},
            {"ZEL_UPDATE_URL", c.update_url},
        };
        if (c.ui_path) {
            // "<ui>" is resolved here because the data path is only known once the sandbox exists.
            expected["ZEL_UI_PATH"] =
                *c.ui_path == "<ui>" ? (box.data / "ui").native() : *c.ui_path;
        }
        expected.insert(c.passed_through.begin(), c.passed_through.end());
        EXPECT_EQ(zel_variables(seen), expected);
        EXPECT_EQ(seen["PROBE_KEEP"], "other variables stay");
        EXPECT_EQ(seen["HOME"], box.home.native());
        // pwd ends its output with a newline.
        EXPECT_EQ(read_file(box.seen / "cwd"), fs::current_path().native() + "\n");
        EXPECT_EQ(log.entries(),
                  std::vector<std::string>{
                      c.ui == Ui::IndexHtml
                          ? "info zel_launcher::app_launcher: [Launcher] Using external UI from: " +
                                (box.data / "ui").native()
                          : NO_UI_LOG});
    }
}

TEST(LaunchApplicationTest, PathsThatAreNotUtf8ArePassedAsEmptyText) {
    TempDir base;
    // The 0xff byte makes HOME, and every path below it, invalid UTF-8.
    AppSandbox box(base / "h\xff");
    write_file(box.data / "ui" / "index.html", "<html></html>");
    box.install_app();
    testing::LogCapture log(zel::log::APP_LAUNCHER);

    auto launched = launch_as_a_run();

    ASSERT_TRUE(launched) << launched.error();
    // Each path variable arrives as an empty string, while the URL, which does not depend on HOME,
    // keeps its default.
    EXPECT_EQ(zel_variables(box.seen_environment()),
              (std::map<std::string, std::string>{
                  {"ZEL_HOME", ""},
                  {"ZEL_JRE_PATH", ""},
                  {"ZEL_JAR_PATH", ""},
                  {"ZEL_UPDATE_URL", std::string(config::DEFAULT_UPDATE_BASE_URL)},
                  {"ZEL_UI_PATH", ""},
              }));
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{
                  "info zel_launcher::app_launcher: [Launcher] Using external UI "
                  "from: " +
                  base.path().native() + "/h\xEF\xBF\xBD/.kestralvine-zel-client/ui"});
}

TEST(LaunchApplicationTest, ProgramReachedThroughASymlinkIsStarted) {
    AppSandbox box;
    box.install_app();
    // The script is moved out and a link takes its place, so the program path reaches it only
    // through the link.
    fs::rename(box.program, box.tmp / "real-app");
    fs::create_symlink(box.tmp / "real-app", box.program);

    auto launched = launch_as_a_run();

    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(box.seen_environment()["ZEL_HOME"], box.data.native());
}

TEST(LaunchApplicationTest, NothingAtTheProgramPathIsNotFound) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"nothing installed", [](const fs::path&) {}},
        {"dangling link",
         [](const fs::path& program) {
             fs::create_directories(program.parent_path());
             // The target never exists, so following the link fails.
             fs::create_symlink(program.parent_path() / "gone", program);
         }},
        {"link loop",
         [](const fs::path& program) {
             fs::create_directories(program.parent_path());
             // A link to itself cannot be resolved.
             fs::create_symlink(program, program);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSandbox box;
        c.make(box.program);
        auto launched = launch_as_a_run();
        ASSERT_FALSE(launched);
        // All three cases give the same message naming the program path.
        EXPECT_EQ(launched.error(), "Application not found: " + box.program.native());
    }
}

TEST(LaunchApplicationTest, ProgramTheSystemRefusesToStartGivesTheSystemError) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string system_error;
    };
    const std::vector<Case> cases = {
        // Even root cannot execute a file without any execute bit.
        {"no execute permission",
         [](const fs::path& program) {
             write_file(program, "#!/bin/sh\nexit 0\n");
             // No execute bit at all.
             fs::permissions(program, static_cast<fs::perms>(0644));
         },
         "Permission denied (os error 13)"},
        {"not a program",
         [](const fs::path& program) {
             // The content has no "#!" line and no executable format, so the system refuses to run
             // it.
             write_file(program, "\x01\x02\x03\x04 not a program");
             fs::permissions(program, static_cast<fs::perms>(0755));
         },
         "Exec format error (os error 8)"},
        {"a directory", [](const fs::path& program) { fs::create_directories(program); },
         "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSandbox box;
        c.make(box.program);
        auto launched = launch_as_a_run();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(),
                  "Failed to launch " + box.program.native() + ": " + c.system_error);
    }
}

// The launcher (here a child process of the test) starts the application and
// ends; the application goes on, with the launcher's working directory and
// standard streams.
TEST(LaunchApplicationTest, ApplicationOutlivesTheLauncher) {
    AppSandbox box;
    // Bounded wait for the test's signal, so that a failed test leaves no
    // process behind for long.
    box.install_app(
        "i=0; while [ ! -e \"$out/go\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
        "echo to-stdout; echo to-stderr >&2\n");
    fs::create_directories(box.tmp / "launcher-cwd");
    const fs::path streams = box.tmp / "streams";

    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        // Both standard streams point at one file opened for appending, so the application
        // inherits them and both of its lines land there.
        int fd = open(streams.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // Exit code 3 keeps a chdir failure apart from a failed launch (1); the parent accepts
        // only 0.
        if (chdir((box.tmp / "launcher-cwd").c_str()) != 0) {
            _exit(3);
        }
        // _exit keeps the forked child from running the test process's exit handlers and static
        // destructors.
        _exit(launch_as_a_run() ? 0 : 1);
    }
    int status = 0;
    // Waiting for the launcher first proves it has ended before the application is examined.
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The launcher is gone; the application is still there.
    ASSERT_TRUE(testing::wait_for_file(box.seen / "pid"));
    const int app = std::stoi(read_file(box.seen / "pid"));
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(kill(app, 0), 0) << "the application ended with its launcher";
    // No env file yet means the application is still waiting in its loop, so it really outlived
    // the launcher.
    EXPECT_FALSE(fs::exists(box.seen / "env"));

    // Creating go releases the application's loop so it can report.
    write_file(box.seen / "go", "");
    EXPECT_EQ(box.seen_environment()["ZEL_HOME"], box.data.native());
    EXPECT_EQ(read_file(box.seen / "cwd"), (box.tmp / "launcher-cwd").native() + "\n");
    const std::string written = read_file(streams);
    EXPECT_NE(written.find("to-stdout\n"), std::string::npos) << written;
    EXPECT_NE(written.find("to-stderr\n"), std::string::npos) << written;
}

TEST(LaunchApplicationTest, LauncherIsNeverTheApplicationsParentSoNoZombieRemains) {
    AppSandbox box;
    box.install_app();
    // Any leftover child would make the empty-map checks below meaningless.
    ASSERT_TRUE(testing::children_of(getpid()).empty()) << "children left by an earlier test";

    auto launched = launch_as_a_run();

    ASSERT_TRUE(launched) << launched.error();
    // Neither the helper process that started it nor the application itself is
    // ours to wait for.
    EXPECT_EQ(testing::children_of(getpid()), (std::map<int, char>{}));
    // Blocks until the application has written its environment, that is, until its script has run
    // to the end.
    box.seen_environment();
    EXPECT_EQ(testing::children_of(getpid()), (std::map<int, char>{}));
}

}  // namespace
}  // namespace zel::app_launcher
