// Background releases end to end: releases published by the real zel-publish
// with --background, the real launcher starting the installed version first,
// its detached background phase staging the release, and the next start
// swapping it in; over the test server, and over nginx with limit_rate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"
#include "e2e/nginx_server.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Ids whose buckets for "2.0.0" are 3 and 80 (see rollout_e2e_test.cpp).
constexpr const char* BUCKET_3_ID = "e2e00000000000000000000000000006";
constexpr const char* BUCKET_80_ID = "e2e000000000000000000000000000a6";

class BackgroundReleaseE2E : public LauncherE2E {
  protected:
    // The usual four components, the application and the backend tagged
    // `tag` (the backend `backend_size` bytes long), as `version` with `flags`.
    void publish(const std::string& tag, const std::string& version,
                 const std::vector<std::string>& flags = {}, std::size_t backend_size = 0) {
        std::string backend = "backend jar " + tag;
        backend.resize(std::max(backend.size(), backend_size), '.');
        auto args =
            release_args(version, make_archive(make_app_tree(tag), "app-" + tag + ".zip"), backend);
        args.insert(args.end(), flags.begin(), flags.end());
        auto published = run_zel_publish(args);
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    // One start, checked to end well (status 0, nothing printed); the tag of
    // the application it started.
    std::string start() {
        const std::size_t before = app_runs(0, 0ms).size();
        last_ = run_launcher();
        EXPECT_EQ(last_.process.exit_code, 0);
        EXPECT_EQ(last_.process.out + last_.process.err, "") << last_.log;
        auto records = app_runs(before + 1);
        if (records.size() != before + 1) {
            ADD_FAILURE() << "the application was not started\n" << last_.log;
            return "";
        }
        return tag_of(records.back());
    }

    // The background phases of this installation running now.
    std::vector<pid_t> background_phases() const {
        std::vector<pid_t> found;
        const std::string home_entry = "HOME=" + home().string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
                continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string state;
            std::ifstream(entry.path() / "stat") >> state >> state >> state >> state;
            if (contains(env, std::string("ZEL_LAUNCHER_BACKGROUND_PHASE=1") + '\0') &&
                contains(std::string(1, '\0') + env, std::string(1, '\0') + home_entry + '\0'))
                found.push_back(std::stoi(name));
        }
        return found;
    }
    static bool gone(pid_t pid) {
        std::string state;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        if (!stat)
            return true;
        std::string skip;
        stat >> skip >> skip >> state;
        return state == "Z";
    }
    // Waits for the background phases running now to end.
    void wait_for_background_phase() {
        for (pid_t pid : background_phases()) {
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!gone(pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(gone(pid)) << "the background phase did not end";
        }
    }

    fs::path ready_file() const { return data() / "ready-release.json"; }
    std::string background_log() const {
        return fs::exists(data() / "background.log") ? read_file(data() / "background.log") : "";
    }
    // The tag of the application tree and of the backend file on disk.
    std::string installed_app_tag() const {
        const std::string script = read_file(data() / "app" / APP_SCRIPT_PATH);
        const auto at = script.find("tag=") + 4;
        return script.substr(at, script.find('"', at) - at);
    }
    std::string installed_backend_tag() const {
        std::string jar = read_file(data() / "java" / "electron-backend.jar");
        jar = jar.substr(std::string("backend jar ").size());
        return jar.substr(0, jar.find('.'));
    }
    std::string recorded_version() const {
        return nlohmann::json::parse(read_file(data() / "state.json"))
            .at("appVersion")
            .get<std::string>();
    }
    // The trees on disk and "state.json" hold one release, whole: the one
    // tagged `tag` of `version`.
    void expect_one_release(const std::map<std::string, std::string>& tags_by_version) {
        const std::string version = recorded_version();
        ASSERT_TRUE(tags_by_version.contains(version)) << version;
        EXPECT_EQ(installed_app_tag(), tags_by_version.at(version)) << last_.log;
        EXPECT_EQ(installed_backend_tag(), tags_by_version.at(version)) << last_.log;
        const auto state = nlohmann::json::parse(read_file(data() / "state.json"));
        EXPECT_EQ(state.at("components").at("app").at("version"), version);
        EXPECT_FALSE(fs::exists(data() / ".install-staging"));
    }
    Run last_;
};

// What a user sees: the installed version starts at once, whatever the link;
// the next start has the new release, swapped in without a download. The two
// logs: "launcher.log" holds only the last start, "background.log" the phase.
TEST_F(BackgroundReleaseE2E, ThrottledReleaseStartsTheInstalledVersionFirstAndSwapsInNextTime) {
    const auto nginx_binary = NginxServer::find_binary();
    if (!nginx_binary)
        GTEST_SKIP() << "nginx is not installed";
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    ASSERT_EQ(start(), "v1");
    const std::string v1_state = read_file(data() / "state.json");
    // 8 MiB at 2 MiB/s: the background phase downloads for about 4 s.
    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--background"}, 8 << 20));
    NginxServer nginx(*nginx_binary, dir_ / "nginx",
                      "location / { root " + public_dir().string() + "; limit_rate 2m; }");
    update_url_ = nginx.origin();
    server_->stop();

    EXPECT_EQ(start(), "v1");
    // Each publish packs its archives again, so all four components are new.
    EXPECT_TRUE(contains(last_.log,
                         "Update to 2.0.0 (4 components) downloads in the background "
                         "after the launch"))
        << last_.log;
    // The application started while the download still runs.
    EXPECT_FALSE(background_phases().empty());
    EXPECT_FALSE(fs::exists(ready_file()));
    ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
    EXPECT_EQ(read_file(data() / "state.json"), v1_state) << "nothing swapped yet";
    EXPECT_EQ(installed_app_tag(), "v1");
    ASSERT_TRUE(fs::exists(ready_file())) << background_log();
    const std::string phase_log = background_log();
    for (const char* line :
         {" INFO zel_launcher: Background download started\n",
          " INFO zel_launcher: Downloading 2.0.0 in the background: 4 components\n",
          " INFO zel_launcher: Staged Java Runtime (1/4)\n",
          " INFO zel_launcher: Staged Backend (2/4)\n",
          " INFO zel_launcher: Staged Application (3/4)\n",
          " INFO zel_launcher: Staged Interface (4/4)\n",
          " INFO zel_launcher: Update to 2.0.0 is ready: it is swapped in at the next start\n",
          " INFO zel_launcher: Background download ended\n"}) {
        EXPECT_TRUE(contains(phase_log, line)) << line << phase_log;
    }
    EXPECT_FALSE(contains(last_.log, "Background download")) << "each log keeps its own lines";

    const std::size_t requests = nginx.access_log().size();
    EXPECT_EQ(start(), "v2");
    EXPECT_TRUE(contains(last_.log, "Swapped in 2.0.0, downloaded in the background (4 components"))
        << last_.log;
    EXPECT_FALSE(contains(last_.log, "downloads in the background")) << "launcher.log: this start";
    for (std::size_t i = requests; i < nginx.access_log().size(); ++i) {
        EXPECT_FALSE(contains(nginx.access_log()[i].request, "/files/")) << "nothing downloaded";
    }
    EXPECT_EQ(background_log(), phase_log) << "no background phase after the swap";
    expect_one_release({{"2.0.0", "v2"}});
    EXPECT_FALSE(fs::exists(ready_file()));
    EXPECT_FALSE(fs::exists(data() / ".ready-release"));
    EXPECT_FALSE(fs::exists(data() / "update-started.json"));
}

// A first installation and a repair have nothing complete to start: they
// install the background release before the launch, as any release.
TEST_F(BackgroundReleaseE2E, FirstInstallationAndRepairInstallBeforeTheLaunch) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0", {"--background"}));
    EXPECT_EQ(start(), "v1");
    EXPECT_FALSE(contains(last_.log, "downloads in the background")) << last_.log;
    EXPECT_TRUE(background_phases().empty());
    expect_one_release({{"1.0.0", "v1"}});

    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--background"}));
    fs::remove_all(data() / "ui");
    EXPECT_EQ(start(), "v2");
    EXPECT_FALSE(contains(last_.log, "downloads in the background")) << last_.log;
    EXPECT_TRUE(background_phases().empty());
    expect_one_release({{"2.0.0", "v2"}});
    EXPECT_TRUE(fs::exists(data() / "ui"));
}

// A start while the background phase holds the install lock does not wait
// for it: the installed version starts at once, nothing else is done.
TEST_F(BackgroundReleaseE2E, StartWhileTheBackgroundPhaseHoldsTheLockLaunchesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    ASSERT_EQ(start(), "v1");
    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--background"}));
    std::string backend_path;
    for (const auto& c : published_components()) {
        if (c.id == "backend")
            backend_path = "/" + c.url.substr(c.url.find("files/"));
    }
    // The backend's download waits until the case lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string bytes = read_file(public_dir() / backend_path.substr(1));
    server_->route(backend_path, [released, bytes](const testing::HttpRequestRecord&) {
        released.wait();
        return testing::HttpResponse::text(bytes);
    });
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (...) {
            }
        }
    } let_go{release};

    EXPECT_EQ(start(), "v1");
    ASSERT_TRUE(wait_for_request(backend_path)) << background_log();
    server_->clear_requests();
    EXPECT_EQ(start(), "v1");
    EXPECT_TRUE(contains(last_.log,
                         "A background download is running: starting the installed "
                         "version at once"))
        << last_.log;
    EXPECT_FALSE(contains(last_.log, "Checking")) << last_.log;
    EXPECT_TRUE(server_->requested_paths().empty()) << "this start asked the server nothing";

    release.set_value();
    ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
    EXPECT_EQ(start(), "v2");
    expect_one_release({{"2.0.0", "v2"}});
}

// A ready release counts as started: the next start swaps it in before
// anything else, then goes on as usual with what the server offers since.
TEST_F(BackgroundReleaseE2E, ReadyReleaseIsSwappedInBeforeANewerReleaseIsTaken) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        const char* started;  // by the start that swaps 2.0.0 in
    };
    const Case cases[] = {
        {"ordinary", {}, "v3"},
        {"critical", {"--critical"}, "v3"},
        {"background", {"--background"}, "v2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home_name_ = std::string("home-") + c.name;
        fs::create_directories(home());
        ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
        ASSERT_EQ(start(), "v1");
        ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--background"}));
        EXPECT_EQ(start(), "v1");
        ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        ASSERT_TRUE(fs::exists(ready_file()));

        ASSERT_NO_FATAL_FAILURE(publish("v3", "3.0.0", c.flags));
        EXPECT_EQ(start(), c.started);
        EXPECT_TRUE(contains(last_.log, "Swapped in 2.0.0")) << last_.log;
        ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        expect_one_release({{"2.0.0", "v2"}, {"3.0.0", "v3"}});
        EXPECT_EQ(start(), "v3");
        ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        expect_one_release({{"3.0.0", "v3"}});
    }
}

// Halting the rollout stops the installations that have not downloaded the
// release; one that has swaps it in.
TEST_F(BackgroundReleaseE2E, HaltedRolloutKeepsThoseWithoutTheReleaseAndSwapsTheReadyOne) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    for (const char* id : {BUCKET_3_ID, BUCKET_80_ID}) {
        home_name_ = std::string("home-") + id;
        fs::create_directories(data());
        write_file(data() / "installation-id", std::string(id) + "\n");
        ASSERT_EQ(start(), "v1");
    }
    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--background", "--rollout", "25"}));
    for (const char* id : {BUCKET_3_ID, BUCKET_80_ID}) {
        home_name_ = std::string("home-") + id;
        EXPECT_EQ(start(), "v1");
        ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        EXPECT_EQ(fs::exists(ready_file()), id == BUCKET_3_ID);
    }
    auto halted = run_zel_publish({"--rollout", "0"});
    ASSERT_EQ(halted.exit_code, 0) << halted.err;
    home_name_ = std::string("home-") + BUCKET_3_ID;
    EXPECT_EQ(start(), "v2");
    expect_one_release({{"2.0.0", "v2"}});
    home_name_ = std::string("home-") + BUCKET_80_ID;
    EXPECT_EQ(start(), "v1");
    EXPECT_TRUE(background_phases().empty());
    expect_one_release({{"1.0.0", "v1"}});
}

// While a process runs from one of the release's trees, the ready release
// waits whole; the first start after it ended swaps it in.
TEST_F(BackgroundReleaseE2E, ReadyReleaseWaitsWhileTheApplicationStillRuns) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    ASSERT_EQ(start(), "v1");
    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--background"}));
    EXPECT_EQ(start(), "v1");
    ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
    ASSERT_TRUE(fs::exists(ready_file()));

    // A program of the installed runtime still running, as an application
    // that was not quit would be.
    fs::copy_file("/bin/sleep", data() / "jre" / "bin" / "sleeper");
    const pid_t running = fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        execl((data() / "jre" / "bin" / "sleeper").c_str(), "sleeper", "600", nullptr);
        _exit(127);
    }
    // Stops the program this case started, by its pid, also when the case fails.
    struct Stop {
        pid_t pid;
        void now() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = 0;
            }
        }
        ~Stop() { now(); }
    } stop{running};
    // Until it runs its program, the child is this test.
    auto runs_sleeper = [&] {
        std::error_code ec;
        return contains(fs::read_symlink(fmt::format("/proc/{}/exe", running), ec).string(),
                        "sleeper");
    };
    for (int i = 0; i < 500 && !runs_sleeper(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(runs_sleeper());

    EXPECT_EQ(start(), "v1");
    EXPECT_TRUE(contains(last_.log,
                         fmt::format("Update to 2.0.0 is downloaded and waits for the next start: "
                                     "process {} runs",
                                     running)))
        << last_.log;
    EXPECT_TRUE(fs::exists(ready_file()));
    expect_one_release({{"1.0.0", "v1"}});

    stop.now();
    EXPECT_EQ(start(), "v2");
    expect_one_release({{"2.0.0", "v2"}});
}

// SIGKILL at random points of the background phase (over a throttled link)
// and of the start that swaps the ready release in: after each, the next
// start's recovery leaves the trees and "state.json" holding one release.
TEST_F(BackgroundReleaseE2E, KillsOfTheBackgroundPhaseAndOfTheSwapNeverLeaveAMix) {
    const auto nginx_binary = NginxServer::find_binary();
    if (!nginx_binary)
        GTEST_SKIP() << "nginx is not installed";
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    ASSERT_EQ(start(), "v1");
    const fs::path snapshot = dir_ / "v1-data";
    fs::copy(data(), snapshot, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--background"}, 2 << 20));
    NginxServer nginx(*nginx_binary, dir_ / "nginx",
                      "location / { root " + public_dir().string() + "; limit_rate 4m; }");
    update_url_ = nginx.origin();
    server_->stop();
    const std::map<std::string, std::string> releases{{"1.0.0", "v1"}, {"2.0.0", "v2"}};

    const unsigned seed = std::random_device()();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(data());
        fs::copy(snapshot, data(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);

        // The background phase, killed somewhere in its download or staging.
        EXPECT_EQ(start(), "v1");
        const auto phases = background_phases();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
        for (pid_t pid : phases) {
            if (pid > 0)
                ::kill(pid, SIGKILL);
        }
        ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        EXPECT_EQ(recorded_version(), "1.0.0");

        // The next start recovers: it swaps a release that was recorded
        // ready, or launches the installed one and downloads again.
        start();
        ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        expect_one_release(releases);

        // The start that swaps the ready release in, killed somewhere.
        if (fs::exists(ready_file())) {
            const pid_t started = start_launcher(installed_launcher());
            const pid_t launcher = launcher_process(started);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
            if (launcher > 0)
                ::kill(launcher, SIGKILL);
            ::waitpid(started, nullptr, 0);
            ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        }
        EXPECT_EQ(start(), "v2");
        ASSERT_NO_FATAL_FAILURE(wait_for_background_phase());
        expect_one_release({{"2.0.0", "v2"}});
        EXPECT_FALSE(fs::exists(ready_file()));
    }
}

}  // namespace
}  // namespace zel::e2e
