// A fresh installation killed with SIGKILL at ever later moments, from the
// first manifest request to the application's start: after each kill one
// normal run must leave a working installation, the published launcher in
// "bin" and a "state.json" that tells the truth about the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/sha256.h"
#include "e2e/e2e_fixture.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::read_file;

class KillLoopE2E : public LauncherE2E {
  protected:
    // A fresh installation: nothing of an earlier round is left.
    void wipe() {
        for (const fs::path& dir : {home(), apps()}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        server_->clear_requests();
    }

    // Starts a fresh launcher and measures how long it takes from its first
    // manifest request to the application's start.
    Clock::duration full_run() {
        pid_t started = start_launcher();
        EXPECT_TRUE(wait_for_request("/launcher-version.json"));
        auto from = Clock::now();
        app_runs(1, 30s);
        auto took = Clock::now() - from;
        int status = 0;
        waitpid(started, &status, 0);
        return took;
    }
};

TEST_F(KillLoopE2E, InstallationSurvivesSigkillAtAnyMoment) {
    auto components = standard_components();
    write_version_manifest(components);
    // Sent in a few slow chunks, so some kills land inside the transfer.
    const std::string offered = offer_new_launcher(15ms, 256 * 1024);
    const std::string published = sha256_hex(offered);

    const auto span = full_run();
    RecordProperty(
        "span_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
    ASSERT_EQ(sha256_hex(read_file(installed_launcher())), published);

    constexpr int ROUNDS = 10;
    int killed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto delay = span * round / (ROUNDS - 1);
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ", killed "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
                     << " ms after the first manifest request");
        wipe();
        pid_t started = start_launcher();
        ASSERT_TRUE(wait_for_request("/launcher-version.json"));
        std::this_thread::sleep_for(delay);
        if (pid_t launcher = launcher_process(started, 0ms); launcher > 0) {
            killed += kill(launcher, SIGKILL) == 0 ? 1 : 0;
        }
        int status = 0;
        waitpid(started, &status, 0);
        // Only the next run's start of the application counts.
        std::this_thread::sleep_for(100ms);
        for (const auto& record : fs::directory_iterator(home())) {
            if (record.path().filename().string().starts_with("app-run-"))
                fs::remove(record.path());
        }

        auto run = run_launcher();
        EXPECT_EQ(run.process.exit_code, 0);
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(sha256_hex(read_file(installed_launcher())), published);
        // A kill between the last component's save and the closing save
        // leaves every component recorded but the versions of the update not;
        // the next run finds nothing pending and, as an up-to-date run does,
        // saves nothing. Both records are true to the disk.
        const std::string complete = expected_state(components);
        std::string versions_unrecorded = complete;
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"\"appVersion\": \"1.0.0\"",
                                                  "\"appVersion\": null"},
              {"\"launcherVersion\": \"2026.0.8\"", "\"launcherVersion\": null"}}) {
            versions_unrecorded.replace(versions_unrecorded.find(from), from.size(), to);
        }
        const std::string recorded = read_file(data() / "state.json");
        EXPECT_TRUE(recorded == complete || recorded == versions_unrecorded) << recorded;
        EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), "backend jar v1");
        EXPECT_TRUE(fs::is_regular_file(data() / "jre" / "bin" / "java"));
        EXPECT_TRUE(fs::is_regular_file(data() / "ui" / "assets" / "app.js"));
        EXPECT_FALSE(app_runs(1).empty()) << "the application was not started";
        // Nothing of the killed run's half-done saves and copies is left.
        for (const fs::path& dir : {data(), data() / "bin"}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                EXPECT_FALSE(name.starts_with("state.json.tmp-") ||
                             name.starts_with(".KESTRALVINE ZEL Client."))
                    << entry.path();
            }
        }
        if (HasFailure()) {
            ADD_FAILURE() << "log of the run after the kill:\n" << run.log;
            break;
        }
    }
    RecordProperty("kills", killed);
    // Most rounds must really have killed a running launcher; the last ones
    // may come after it has ended.
    EXPECT_GE(killed, ROUNDS / 2);
}

}  // namespace
}  // namespace zel::e2e
