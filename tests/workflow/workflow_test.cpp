// The whole workflow in this process: a test machine whose home, running
// executable and applications folder lie in a temporary folder, the loopback
// server as the update server, and the real installer, downloader and
// application start. What the user reads is the status record; the rest shows
// on disk, in the log and in what the server was asked for.
#include "workflow/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/sha256.h"
#include "config/config.h"
#include "config/local_state.h"
#include "executable/executable_format.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/zip_builder.h"
#include "workflow/settings.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::LogCapture;
using ::testing::PrintToString;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string APP = std::string(config::APP_NAME);
const std::string APP_EXECUTABLE = APP + ".app/Contents/MacOS/" + APP;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
}

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

// One component as the server offers it.
struct Offered {
    std::string id;
    std::string type;
    std::string destination;
    std::string bytes;
    std::string file;  // below /files/
    nlohmann::ordered_json deltas = nlohmann::ordered_json::array();
    // With a size, the entry lists the digest of each block of that size.
    std::uint64_t block_size = 0;
};

// The stand-in application: notes each start in the home folder.
std::string app_zip(const std::string& tag) {
    const std::string script = "#!/bin/sh\necho " + tag + " >> \"$ZEL_HOME/../app-runs\"\n";
    testing::ZipItem executable;
    executable.name = APP_EXECUTABLE;
    executable.data = script;
    executable.host = testing::HOST_UNIX;
    executable.external_attributes = (S_IFREG | 0755u) << 16;
    return testing::build_zip({executable});
}

Offered app(const std::string& tag) {
    return {"app", "archive", "app", app_zip(tag), "app-" + tag + ".zip"};
}

Offered backend(const std::string& tag) {
    return {"backend", "file", "java/electron-backend.jar",
            testing::noise(4096, 7) + "backend " + tag, "backend-" + tag + ".jar"};
}

struct Outcome {
    StatusSnapshot last;
    // Every status line seen, in order; a line shown for a few milliseconds
    // only may be missed, one the run paused on never is.
    std::vector<std::string> lines;
    // The run's pauses, each with the status line it let the user read.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> pauses;
};

class WorkflowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.applications = dir_ / "Applications";
        fs::create_directories(env_.applications);
        use_home(dir_ / "home");
        offer_launcher("launcher build 1");
    }

    // A machine whose user has `home`, where the launcher is installed and
    // runs from its installed copy (the build the server offers by default).
    void use_home(const fs::path& home) {
        env_.home = home;
        write_file(installed_launcher(), "launcher build 1");
        fs::permissions(installed_launcher(), fs::perms(0755));
        env_.running = installed_launcher();
        fs::remove_all(env_.applications / (APP + ".app"));
    }

    fs::path data() const { return *env_.home / config::DATA_DIR_NAME; }
    fs::path installed_launcher() const { return data() / "bin" / APP; }
    config::LocalState state() const { return config::load_local_state(data() / "state.json"); }

    void offer_launcher(const std::string& bytes) {
        server_.route("/launcher/build", HttpResponse::text(bytes));
        nlohmann::ordered_json doc{{"version", "2026.0.8"},
                                   {"platforms",
                                    {{"mac-x64",
                                      {{"url", "launcher/build"},
                                       {"sha256", sha256_hex(bytes)},
                                       {"size", bytes.size()}}}}}};
        server_.route("/launcher-version.json", HttpResponse::text(doc.dump()));
    }

    void offer(const std::vector<Offered>& components, const std::string& version = "1.0.0",
               const std::string& platform = "mac-x64") {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& c : components) {
            server_.route("/files/" + c.file, HttpResponse::text(c.bytes));
            nlohmann::ordered_json entry{{"id", c.id},
                                         {"version", version},
                                         {"url", "files/" + c.file},
                                         {"sha256", sha256_hex(c.bytes)},
                                         {"size", c.bytes.size()},
                                         {"type", c.type},
                                         {"destination", c.destination}};
            if (!c.deltas.empty()) {
                entry["deltas"] = c.deltas;
            }
            if (c.block_size > 0) {
                nlohmann::ordered_json digests = nlohmann::ordered_json::array();
                for (std::size_t at = 0; at < c.bytes.size(); at += c.block_size) {
                    digests.push_back(
                        sha256_hex(std::string_view(c.bytes).substr(at, c.block_size)));
                }
                entry["blocks"] = {{"size", c.block_size}, {"sha256", digests}};
            }
            list.push_back(entry);
        }
        nlohmann::ordered_json doc{{"version", version},
                                   {"platforms", {{platform, {{"components", list}}}}}};
        server_.route("/version.json", HttpResponse::text(doc.dump()));
    }

    // Runs the workflow to its end on this thread while another one notes
    // the status lines. The settings are the launcher's own, read from the
    // environment, but on a clock whose pauses pass at once.
    Outcome run(const UpdateClientFactory& make_client = [] {
        return net::create_update_client();
    }) {
        auto status = std::make_shared<LauncherStatus>();
        Outcome outcome;
        std::mutex noting;
        const auto note = [&](std::string line) {
            std::lock_guard lock(noting);
            if (outcome.lines.empty() || outcome.lines.back() != line) {
                outcome.lines.push_back(std::move(line));
            }
        };
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done.load()) {
                note(status->snapshot().message);
                std::this_thread::sleep_for(1ms);
            }
        });
        workflow::Settings settings = workflow::Settings::from_environment();
        settings.now = [this] {
            return workflow::Settings::Clock::time_point(std::chrono::milliseconds(clock_ms_));
        };
        settings.sleep_for = [&](std::chrono::milliseconds pause) {
            std::string line = status->snapshot().message;
            note(line);
            outcome.pauses.emplace_back(std::move(line), pause);
            clock_ms_ += pause.count();
        };
        run_update_workflow(status, env_, settings, make_client);
        done.store(true);
        watcher.join();
        outcome.last = status->snapshot();
        note(outcome.last.message);
        return outcome;
    }

    // The stand-in application's starts so far, once `expected` are there
    // (it runs detached, so it may still be on its way).
    std::vector<std::string> app_runs(std::size_t expected) const {
        const fs::path runs = *env_.home / "app-runs";
        std::vector<std::string> seen;
        for (auto waited = 0ms; waited < 5s; waited += 10ms) {
            std::error_code ec;
            seen = fs::exists(runs, ec) ? testing::lines_of(read_file(runs))
                                        : std::vector<std::string>{};
            if (seen.size() >= expected) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return seen;
    }

    std::vector<std::string> file_requests() const {
        std::vector<std::string> out;
        for (const auto& path : server_.requested_paths()) {
            if (path.starts_with("/files/")) {
                out.push_back(path);
            }
        }
        return out;
    }

    // A first run that installs `components`; fails the test when it did not
    // end with the application started.
    void install_first(const std::vector<Offered>& components) {
        offer(components);
        auto first = run();
        ASSERT_FALSE(first.last.error) << *first.last.error;
        ASSERT_TRUE(first.last.finished);
        ASSERT_EQ(app_runs(1).size(), 1u);
        server_.clear_requests();
    }

    // The run's clock: its pauses move it, and so may a route of the server,
    // which answers on a thread of its own.
    std::atomic<std::int64_t> clock_ms_{0};
    TempDir dir_;
    testing::TestEnv env_;
    HttpTestServer server_;
    testing::ProxyFreeEnv proxy_free_;
    ScopedEnv url_{"ZEL_UPDATE_URL", server_.base_url()};
};

// The update base URL of a server that is not there.
std::string unreachable_url() {
    return "http://127.0.0.1:" + std::to_string(testing::closed_port());
}

TEST_F(WorkflowTest, FirstInstallThenUpToDate) {
    install_first({backend("v1"), app("v1")});

    EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), backend("v1").bytes);
    EXPECT_EQ(app_runs(1), std::vector<std::string>{"v1"});
    const config::LocalState installed = state();
    EXPECT_EQ(installed.app_version, "1.0.0");
    EXPECT_EQ(installed.components.at("app").sha256, sha256_hex(app("v1").bytes));
    EXPECT_EQ(installed.components.at("backend").sha256, sha256_hex(backend("v1").bytes));
    EXPECT_TRUE(fs::is_empty(data() / "temp")) << "downloads are deleted once installed";

    auto again = run();
    EXPECT_EQ(again.last, (StatusSnapshot{"Starting application...", -1.0f, std::nullopt, true}));
    EXPECT_TRUE(contains(again.lines, "All components up to date."));
    using Pauses = decltype(again.pauses);
    EXPECT_EQ(again.pauses, (Pauses{{"All components up to date.", 300ms},
                                    {"Starting application...", 300ms},
                                    {"Starting application...", 500ms}}));
    EXPECT_TRUE(file_requests().empty());
    EXPECT_EQ(app_runs(2).size(), 2u);
}

// A support person reads in the log what each run fetched and installed:
// one entry per download with its bytes and its seconds on the run's clock,
// one per installation in the order they committed, and why an update of an
// installed component downloads all of it.
TEST_F(WorkflowTest, LogTellsEachDownloadAndInstallation) {
    const Offered first[] = {backend("v1"), app("v1")};
    offer({first[0], first[1]});
    // The application takes 2.5 s, the backend no time at all.
    server_.route("/files/app-v1.zip", [&](const testing::HttpRequestRecord&) {
        clock_ms_ += 2500;
        return HttpResponse::text(first[1].bytes);
    });
    LogCapture log(log::MAIN);

    auto fresh = run();
    ASSERT_FALSE(fresh.last.error) << *fresh.last.error;
    auto entries = log.entries();
    const auto position = [&](const std::string& entry) {
        return std::ranges::find(entries, entry) - entries.begin();
    };
    const std::string expected[] = {
        fmt::format("info zel_launcher: Downloaded Backend: {} bytes in 0.0 s",
                    first[0].bytes.size()),
        fmt::format("info zel_launcher: Downloaded Application: {} bytes in 2.5 s",
                    first[1].bytes.size()),
        "info zel_launcher: Installed Backend version 1.0.0",
        "info zel_launcher: Installed Application version 1.0.0",
    };
    for (const std::string& entry : expected) {
        EXPECT_TRUE(contains(entries, entry)) << entry << " in " << PrintToString(entries);
    }
    EXPECT_LT(position(expected[0]), position(expected[1]));
    EXPECT_LT(position(expected[2]), position(expected[3]));
    EXPECT_FALSE(any_starts_with(entries, "info zel_launcher: The manifest offers no delta"))
        << "nothing was installed before";

    // An update of the backend, whose manifest has a delta from another version only.
    Offered next = backend("v2");
    next.deltas.push_back({{"from", sha256_hex("some other backend")},
                           {"url", "files/backend.delta"},
                           {"sha256", sha256_hex("delta")},
                           {"size", 5}});
    offer({next, app("v1")}, "1.1.0");
    app_runs(1);
    LogCapture update_log(log::MAIN);
    auto update = run();
    ASSERT_FALSE(update.last.error) << *update.last.error;
    entries = update_log.entries();
    for (const std::string& entry :
         {std::string("info zel_launcher: The manifest offers no delta of Backend from the "
                      "installed version 1.0.0; its update downloads the full component"),
          fmt::format("info zel_launcher: Downloaded Backend: {} bytes in 0.0 s",
                      next.bytes.size()),
          std::string("info zel_launcher: Installed Backend version 1.1.0")}) {
        EXPECT_TRUE(contains(entries, entry)) << entry << " in " << PrintToString(entries);
    }
    EXPECT_FALSE(any_starts_with(entries, "info zel_launcher: Downloaded Application"));
}

// A first start that cannot install a release ends with the error the user
// reads, starts nothing and records no component.
TEST_F(WorkflowTest, FirstStartWithoutAReleaseEndsWithItsError) {
    struct Case {
        const char* what;
        bool offline;
        std::function<void()> arrange;
        UpdateClientFactory make_client;
        std::string error;  // the whole text, or its beginning when it ends with ": "
    };
    const UpdateClientFactory real = [] { return net::create_update_client(); };
    const Case cases[] = {
        {"server unreachable", true, [] {}, real,
         "Internet connection required for first install."},
        {"no entry for this platform", false, [this] { offer({app("v1")}, "1.0.0", "win-x64"); },
         real, "No components available for this platform."},
        {"component not served", false,
         [this] {
             offer({app("v1")});
             server_.route("/files/app-v1.zip", HttpResponse::status_only(404));
         },
         real, "Failed to download Application: "},
        {"no HTTP client", false, [this] { offer({app("v1")}); },
         []() -> Result<net::HttpClient> { return fail("no TLS roots"); }, "no TLS roots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        use_home(home.path());
        std::optional<ScopedEnv> offline;
        if (c.offline) {
            offline.emplace("ZEL_UPDATE_URL", unreachable_url());
        }
        c.arrange();

        auto outcome = run(c.make_client);
        ASSERT_TRUE(outcome.last.error);
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(outcome.last.error->starts_with(c.error)) << *outcome.last.error;
        } else {
            EXPECT_EQ(*outcome.last.error, c.error);
        }
        EXPECT_FALSE(outcome.last.finished);
        EXPECT_TRUE(state().components.empty());
        EXPECT_FALSE(fs::exists(home.path() / "app-runs"));
    }
}

TEST_F(WorkflowTest, OfflineStartLaunchesWhatIsInstalledAsItIs) {
    install_first({backend("v1"), app("v1")});
    const std::string recorded = read_file(data() / "state.json");
    const std::string base = unreachable_url();
    ScopedEnv offline("ZEL_UPDATE_URL", base);
    LogCapture log(log::MAIN);

    auto outcome = run();
    EXPECT_FALSE(outcome.last.error);
    EXPECT_TRUE(outcome.last.finished);
    EXPECT_TRUE(contains(outcome.lines, "Offline mode \u2014 launching cached version..."));
    EXPECT_EQ(outcome.lines.back(), "Starting application...");
    using Pauses = decltype(outcome.pauses);
    EXPECT_EQ(outcome.pauses, (Pauses{{"Offline mode \u2014 launching cached version...", 500ms},
                                      {"Starting application...", 300ms},
                                      {"Starting application...", 500ms}}));
    EXPECT_EQ(app_runs(2).size(), 2u);
    EXPECT_EQ(read_file(data() / "state.json"), recorded);
    const auto entries = log.entries();
    EXPECT_TRUE(contains(entries,
                         "warning zel_launcher: Cannot fetch version.json: Failed to fetch "
                         "version.json: error sending request for url (" +
                             base + "/version.json)"))
        << ::testing::PrintToString(entries);
}

// A delta that cannot be had or cannot be applied costs the full download in
// the same run, and the component ends up as a fresh installation of it.
TEST_F(WorkflowTest, FailedDeltaFallsBackToTheFullDownload) {
    struct Case {
        const char* what;
        std::string served;  // the delta file's bytes; empty: not served
        bool digest_matches;
    };
    const Case cases[] = {
        {"not served", "", true},
        {"not a delta package", "these bytes are no delta", true},
        {"other bytes than its digest", "these bytes are no delta", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        use_home(home.path());
        install_first({backend("v1"), app("v1")});
        LogCapture log(log::MAIN);

        const std::string claimed = c.digest_matches ? c.served : "another delta";
        Offered next = backend("v2");
        next.deltas.push_back({{"from", sha256_hex(backend("v1").bytes)},
                               {"url", "files/backend.delta"},
                               {"sha256", sha256_hex(claimed)},
                               {"size", claimed.size()}});
        offer({next, app("v1")}, "1.1.0");
        server_.route("/files/backend.delta", c.served.empty() ? HttpResponse::status_only(404)
                                                               : HttpResponse::text(c.served));

        auto outcome = run();
        EXPECT_FALSE(outcome.last.error) << *outcome.last.error;
        EXPECT_TRUE(outcome.last.finished);
        EXPECT_EQ(file_requests(),
                  (std::vector<std::string>{"/files/backend.delta", "/files/backend-v2.jar"}));
        EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), next.bytes);
        EXPECT_EQ(state().components.at("backend").sha256, sha256_hex(next.bytes));
        EXPECT_EQ(state().app_version, "1.1.0");
        EXPECT_TRUE(fs::is_empty(data() / "temp"));
        EXPECT_TRUE(any_starts_with(log.entries(),
                                    "info zel_launcher: Delta update of backend failed, "
                                    "downloading the full component: "));
    }
}

// Online, what is recorded but gone from disk is installed again, and only that.
TEST_F(WorkflowTest, MissingInstalledPartIsInstalledAgain) {
    struct Case {
        const char* what;
        std::string removed;  // below the data directory
        std::string download;
    };
    const Case cases[] = {
        {"application folder", "app", "/files/app-v1.zip"},
        {"application executable", "app/" + APP_EXECUTABLE, "/files/app-v1.zip"},
        {"backend file", "java/electron-backend.jar", "/files/backend-v1.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        use_home(home.path());
        install_first({backend("v1"), app("v1")});
        LogCapture log(log::MAIN);
        const std::string recorded = read_file(data() / "state.json");
        fs::remove_all(data() / c.removed);

        auto outcome = run();
        EXPECT_FALSE(outcome.last.error) << *outcome.last.error;
        EXPECT_EQ(file_requests(), std::vector<std::string>{c.download});
        EXPECT_TRUE(fs::exists(data() / "app" / APP_EXECUTABLE));
        EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), backend("v1").bytes);
        EXPECT_EQ(read_file(data() / "state.json"), recorded);
        EXPECT_EQ(app_runs(2).size(), 2u);
        EXPECT_TRUE(any_starts_with(log.entries(), "info zel_launcher: Installing "));
    }
}

// A component commits to disk while the next one downloads and unpacks.
// Whatever fails later, what committed before stays installed and recorded,
// and a destination inside another one's waits for that one's swap.
TEST_F(WorkflowTest, ComponentsCommitInOrderWhileTheNextOneUnpacks) {
    const Offered tools{"tools", "archive", "java",
                        testing::build_zip({{.name = "lib/tool.txt", .data = "tool"}}),
                        "tools.zip"};
    Offered broken_app = app("v1");
    broken_app.bytes = "PK\x03\x04 and no archive after it";
    struct Case {
        const char* what;
        std::vector<Offered> offered;
        std::string missing_file;  // served as 404
        std::string error;         // its beginning; empty: the run succeeds
        std::vector<std::string> recorded;
    };
    const Case cases[] = {
        {"a file inside an archive's destination",
         {tools, backend("v1"), app("v1")},
         "",
         "",
         {"app", "backend", "tools"}},
        {"the last download fails",
         {tools, backend("v1"), app("v1")},
         "/files/app-v1.zip",
         "Failed to download Application: ",
         {"backend", "tools"}},
        {"the last installation fails",
         {tools, backend("v1"), broken_app},
         "",
         "Failed to install Application: ",
         {"backend", "tools"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        use_home(home.path());
        offer(c.offered);
        if (!c.missing_file.empty()) {
            server_.route(c.missing_file, HttpResponse::status_only(404));
        }

        auto outcome = run();
        if (c.error.empty()) {
            EXPECT_FALSE(outcome.last.error) << *outcome.last.error;
        } else {
            ASSERT_TRUE(outcome.last.error);
            EXPECT_THAT(*outcome.last.error, ::testing::StartsWith(c.error));
        }
        std::vector<std::string> recorded;
        for (const auto& [id, _] : state().components) {
            recorded.push_back(id);
        }
        EXPECT_EQ(recorded, c.recorded);
        EXPECT_EQ(read_file(data() / "java" / "lib" / "tool.txt"), "tool");
        EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), backend("v1").bytes);
        EXPECT_FALSE(fs::exists(data() / ".install-staging"));
    }
}

// A replacement of the running process (the relaunch of the installed copy,
// the restart as the new build) that succeeds, and one that fails and is
// reported by `warning` while the run goes on.
struct Replacement {
    const char* what;
    std::expected<void, int> result;
    std::optional<std::string> warning;
};

std::vector<Replacement> replacements(std::string_view warning) {
    return {{"replaced", {}, std::nullopt},
            {"replacement failed", std::unexpected(ENOEXEC),
             fmt::format("warning zel_launcher: {}: Re-exec failed: Exec format error (os error 8)",
                         warning)}};
}

// The log names a failed replacement (entries holding `failed`) exactly when
// it failed, and then in its own words.
void expect_failure_logged(const std::vector<std::string>& entries, std::string_view failed,
                           const Replacement& r) {
    EXPECT_EQ(
        std::ranges::count_if(
            entries, [&](const std::string& e) { return e.find(failed) != std::string::npos; }),
        r.warning ? 1 : 0);
    if (r.warning) {
        EXPECT_TRUE(contains(entries, *r.warning)) << ::testing::PrintToString(entries);
    }
}

// Started from where the user downloaded it, the launcher copies itself into
// the data directory, makes the bundle, records the installation and only
// then relaunches the copy.
TEST_F(WorkflowTest, DownloadedLauncherInstallsItselfAndRelaunchesTheCopy) {
    for (const Replacement& c : replacements("Installation failed (non-fatal)")) {
        SCOPED_TRACE(c.what);
        TempDir home;
        use_home(home.path());
        fs::remove(installed_launcher());
        const fs::path downloaded = home.path() / "Downloads" / APP;
        write_file(downloaded, "launcher build 1");
        fs::permissions(downloaded, fs::perms(0755));
        env_.running = downloaded;
        env_.replace_result = c.result;
        env_.replaced.clear();
        std::optional<config::LocalState> at_relaunch;
        env_.on_replace = [&](const fs::path&) { at_relaunch = state(); };
        offer({backend("v1"), app("v1")});
        LogCapture log(log::MAIN);

        auto outcome = run();
        EXPECT_FALSE(outcome.last.error) << *outcome.last.error;
        EXPECT_EQ(env_.replaced, std::vector<fs::path>{installed_launcher()});
        EXPECT_EQ(read_file(installed_launcher()), "launcher build 1");
        EXPECT_EQ(testing::mode_of(installed_launcher()), fs::perms(0755));
        ASSERT_TRUE(at_relaunch);
        EXPECT_TRUE(at_relaunch->installed) << "recorded before the relaunch";
        EXPECT_EQ(at_relaunch->install_path, installed_launcher().string());
        EXPECT_TRUE(at_relaunch->components.empty()) << "nothing else happened before it";
        EXPECT_EQ(fs::read_symlink(env_.applications / (APP + ".app") / "Contents" / "MacOS" / APP),
                  installed_launcher());
        expect_failure_logged(log.entries(), "Installation failed", c);
        EXPECT_EQ(app_runs(1).size(), 1u);
    }
}

// Offered another build, the launcher downloads it, puts it in place of
// itself and restarts as it; the run goes on when the restart fails.
TEST_F(WorkflowTest, OtherLauncherBuildReplacesTheRunningOneAndRestarts) {
    for (const Replacement& c : replacements("Launcher self-update failed")) {
        SCOPED_TRACE(c.what);
        TempDir home;
        use_home(home.path());
        env_.replace_result = c.result;
        env_.replaced.clear();
        std::optional<std::string> at_restart;
        env_.on_replace = [&](const fs::path& program) { at_restart = read_file(program); };
        offer({backend("v1"), app("v1")});
        // A program of this build's kind: anything else is refused as no launcher.
        const std::string build_2 =
            testing::tiny_executable(executable::this_build(), "launcher build 2");
        offer_launcher(build_2);
        LogCapture log(log::MAIN);

        auto outcome = run();
        EXPECT_FALSE(outcome.last.error) << *outcome.last.error;
        EXPECT_EQ(env_.replaced, std::vector<fs::path>{installed_launcher()});
        EXPECT_EQ(at_restart, build_2) << "in place before the restart";
        EXPECT_EQ(read_file(installed_launcher()), build_2);
        EXPECT_EQ(testing::mode_of(installed_launcher()), fs::perms(0755));
        EXPECT_FALSE(fs::exists(data() / "temp" / "launcher_update_tmp"));
        expect_failure_logged(log.entries(), "self-update failed", c);
        EXPECT_EQ(app_runs(1).size(), 1u);
    }
}

// The restarted launcher starts a new log: what the previous process did is
// told by the record it left just before the restart, which the next start
// logs once and removes.
TEST_F(WorkflowTest, RestartedLauncherLogsTheUpdateOnceFromTheRecordLeftBeforeTheRestart) {
    env_.replace_result = {};
    std::optional<std::string> at_restart;
    const fs::path record = data() / "launcher-updated.json";
    env_.on_replace = [&](const fs::path&) {
        std::error_code ec;
        at_restart = fs::exists(record, ec) ? std::optional(read_file(record)) : std::nullopt;
    };
    offer({backend("v1"), app("v1")});
    // A program of this computer's kind, as the self-update requires.
    const std::string build = testing::tiny_executable(executable::this_build(), "build 2");
    offer_launcher(build);
    const std::string digest = sha256_hex(build);
    LogCapture main_log(log::MAIN);

    auto updating = run();
    ASSERT_FALSE(updating.last.error) << *updating.last.error;
    ASSERT_TRUE(at_restart) << "left before the restart";
    EXPECT_EQ(nlohmann::json::parse(*at_restart),
              (nlohmann::json{{"fromVersion", "2026.0.8"}, {"sha256", digest}}));
    EXPECT_TRUE(contains(
        main_log.entries(),
        fmt::format("info zel_launcher: Downloaded Launcher: {} bytes in 0.0 s", build.size())))
        << PrintToString(main_log.entries());
    app_runs(1);

    // The restarted launcher, and the start after it.
    const std::string updated =
        "info zel_launcher::self_update: Launcher updated from 2026.0.8 "
        "to 2026.0.8 (SHA-256 " +
        digest + ")";
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "restarted" : "started again");
        LogCapture log(log::SELF_UPDATE);
        auto restarted = run();
        ASSERT_FALSE(restarted.last.error) << *restarted.last.error;
        EXPECT_EQ(std::ranges::count(log.entries(), updated), first ? 1 : 0)
            << PrintToString(log.entries());
        EXPECT_FALSE(fs::exists(record));
    }
}

// A Java runtime as a tar.gz of a few 64 KiB blocks: a small first file
// that lies whole in the first block, then bytes that do not compress.
constexpr std::uint64_t RUNTIME_BLOCK = 64 * 1024;

Offered runtime(const std::string& tag, bool listed) {
    const std::string bytes = testing::build_tar_gz({
        {.path = "release", .data = "runtime " + tag},
        {.path = "lib/modules", .data = testing::noise(300 * 1024, 11)},
    });
    Offered offered{"jre", "archive", "java/jre", bytes, "jre-" + tag + ".tar.gz"};
    offered.block_size = listed ? RUNTIME_BLOCK : 0;
    return offered;
}

// Whether a stage in the staging area holds the runtime's first file whole.
bool stage_holds_first_file(const fs::path& data, const std::string& tag) {
    std::error_code ec;
    for (const auto& stage : fs::directory_iterator(data / config::STAGING_DIR_NAME, ec)) {
        const fs::path first = stage.path() / "new" / "release";
        if (fs::exists(first, ec) && read_file(first) == "runtime " + tag) {
            return true;
        }
    }
    return false;
}

// An archive whose entry lists its blocks is unpacked while it downloads:
// the server holds back everything after the first block until the stage
// holds the file that block carries, and the run still completes. Without
// the list no stage exists while the download runs (download, check, then
// unpack, as before).
TEST_F(WorkflowTest, ArchiveWithListedBlocksIsUnpackedWhileItDownloads) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "blocks listed" : "no blocks");
        use_home(dir_ / (listed ? "home-listed" : "home-plain"));
        const Offered jre = runtime("v1", listed);
        // The application's ZIP, one short block, takes whichever path a ZIP
        // can take and ends installed either way.
        Offered application = app("v1");
        application.block_size = listed ? RUNTIME_BLOCK : 0;
        offer({jre, application});
        std::atomic<bool> stage_during_download{false};
        server_.route("/files/" + jre.file, [&, listed](const testing::HttpRequestRecord&) {
            HttpResponse response = HttpResponse::text(jre.bytes);
            response.hold_after = RUNTIME_BLOCK;
            response.release = [&, listed] {
                std::error_code ec;
                stage_during_download = !fs::is_empty(data() / config::STAGING_DIR_NAME, ec) && !ec;
                return !listed || stage_holds_first_file(data(), "v1");
            };
            return response;
        });
        LogCapture log(log::MAIN);
        auto outcome = run();
        ASSERT_FALSE(outcome.last.error) << *outcome.last.error;
        EXPECT_TRUE(outcome.last.finished);
        EXPECT_EQ(stage_during_download.load(), listed);
        EXPECT_EQ(read_file(data() / "java" / "jre" / "release"), "runtime v1");
        EXPECT_EQ(read_file(data() / "java" / "jre" / "lib" / "modules"),
                  testing::noise(300 * 1024, 11));
        EXPECT_EQ(state().components.at("jre").sha256, sha256_hex(jre.bytes));
        EXPECT_FALSE(any_starts_with(log.entries(), "Unpacking Java Runtime as it downloaded"));
        EXPECT_TRUE(fs::is_empty(data() / "temp"));
        EXPECT_EQ(app_runs(1).size(), 1u);
    }
}

// A third block that differs from its listed digest ends the download with
// the digest mismatch at once: the stage unpacked from the first two blocks
// goes, and the installed runtime stays as it was.
TEST_F(WorkflowTest, ChangedThirdBlockDropsTheStageAndKeepsWhatIsInstalled) {
    const Offered installed = runtime("v1", true);
    install_first({installed, app("v1")});
    const Offered jre = runtime("v2", true);
    offer({jre, app("v1")});
    std::string changed = jre.bytes;
    changed[2 * RUNTIME_BLOCK + 5] ^= 0x20;
    server_.route("/files/" + jre.file, HttpResponse::text(changed));

    auto outcome = run();
    ASSERT_TRUE(outcome.last.error);
    const std::string listed =
        sha256_hex(std::string_view(jre.bytes).substr(2 * RUNTIME_BLOCK, RUNTIME_BLOCK));
    const std::string got =
        sha256_hex(std::string_view(changed).substr(2 * RUNTIME_BLOCK, RUNTIME_BLOCK));
    EXPECT_EQ(*outcome.last.error, "Failed to download Java Runtime: SHA256 mismatch: expected " +
                                       listed + ", got " + got);
    EXPECT_EQ(read_file(data() / "java" / "jre" / "release"), "runtime v1");
    EXPECT_EQ(state().components.at("jre").sha256, sha256_hex(installed.bytes));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data() / config::STAGING_DIR_NAME, ec) ||
                fs::is_empty(data() / config::STAGING_DIR_NAME, ec));
    EXPECT_TRUE(fs::is_empty(data() / "temp"));
}

}  // namespace
}  // namespace zel
