// Phased rollouts end to end: releases published by the real zel-publish,
// several installations of the real launcher (each a HOME of its own) whose
// ids were written beforehand, so that their buckets are known (computed
// with Python's hashlib, not with the launcher's code).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "e2e/e2e_fixture.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Installation {
    const char* name;
    const char* id;       // 32 hexadecimal digits, as the file holds them
    unsigned bucket_200;  // its bucket for the release "2.0.0"
};

// Buckets for "2.0.0" on both sides of 25 %, and far above it.
constexpr Installation BUCKET_3{"a", "e2e00000000000000000000000000006", 3};
constexpr Installation BUCKET_24{"b", "e2e00000000000000000000000000028", 24};
constexpr Installation BUCKET_25{"c", "e2e0000000000000000000000000005e", 25};
constexpr Installation BUCKET_80{"d", "e2e000000000000000000000000000a6", 80};

class RolloutE2E : public LauncherE2E {
  protected:
    // Works with `installation`'s HOME from now on; its id is written before
    // its first start.
    void use(const Installation& installation) {
        home_name_ = std::string("home-") + installation.name;
        if (!fs::exists(home())) {
            fs::create_directories(home());
            write_file(id_file(), std::string(installation.id) + "\n");
        }
    }
    fs::path id_file() const { return data() / "installation-id"; }

    // The usual four components, the application and the backend tagged
    // `tag`, published as `version` with `flags`.
    void publish(const std::string& tag, const std::string& version,
                 const std::vector<std::string>& flags = {}) {
        auto args = release_args(version, make_archive(make_app_tree(tag), "app-" + tag + ".zip"),
                                 "backend jar " + tag);
        args.insert(args.end(), flags.begin(), flags.end());
        auto published = run_zel_publish(args);
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }
    void rewrite_rollout(const std::vector<std::string>& flags, const std::string& expected_line) {
        auto published = run_zel_publish(flags);
        ASSERT_EQ(published.exit_code, 0) << published.err;
        EXPECT_EQ(published.out, "published " + expected_line + "\n");
    }

    struct Outcome {
        Run run;
        std::string started_tag;  // of the application this run started
        std::vector<std::string> downloads;
    };
    // One start of the current installation's launcher, checked to have
    // ended well and started the application.
    Outcome start() {
        const std::size_t before = app_runs(0, 0ms).size();
        server_->clear_requests();
        Outcome outcome{run_launcher(), "", {}};
        outcome.downloads = file_requests();
        EXPECT_EQ(outcome.run.process.exit_code, 0);
        EXPECT_EQ(outcome.run.process.out + outcome.run.process.err, "") << outcome.run.log;
        auto records = app_runs(before + 1);
        if (records.size() == before + 1) {
            const std::string& record = records.back();
            outcome.started_tag = record.substr(4, record.find('\n') - 4);
        } else {
            ADD_FAILURE() << "the application was not started\n" << outcome.run.log;
        }
        return outcome;
    }

    // "update-started.json" as written when the update from `from` to
    // `version`'s `to` starts: what the update brings, in manifest order.
    static std::string started_record(const std::string& version,
                                      const std::vector<Component>& from,
                                      const std::vector<Component>& to) {
        std::string listed;
        for (const Component& component : to) {
            const bool installed = std::ranges::any_of(from, [&](const Component& c) {
                return c.id == component.id && c.sha256 == component.sha256;
            });
            if (!installed) {
                listed += fmt::format(
                    "{}\n    {{\n      \"id\": \"{}\",\n      \"sha256\": \"{}\"\n    }}",
                    listed.empty() ? "" : ",", component.id, component.sha256);
            }
        }
        return fmt::format("{{\n  \"version\": \"{}\",\n  \"components\": [{}\n  ]\n}}\n", version,
                           listed);
    }

    // The first component of `to` that an installation of `from` does not hold.
    static Component first_brought(const std::vector<Component>& from,
                                   const std::vector<Component>& to) {
        for (const Component& component : to) {
            if (std::ranges::none_of(from, [&](const Component& c) {
                    return c.id == component.id && c.sha256 == component.sha256;
                })) {
                return component;
            }
        }
        ADD_FAILURE() << "the release brings nothing";
        return {};
    }

    std::string held_back_line(const std::string& version, unsigned percent,
                               const std::string& installed) const {
        return fmt::format(
            " INFO zel_launcher: Update to {} is being rolled out to {} % of installations; "
            "this one keeps {} for now\n",
            version, percent, installed);
    }
};

TEST_F(RolloutE2E, QuarterRolloutTakesExactlyTheBucketsBelowItAndWideningTheRest) {
    const Installation installations[] = {BUCKET_3, BUCKET_24, BUCKET_25, BUCKET_80};
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    std::map<std::string, std::string> v1_state;
    for (const auto& installation : installations) {
        use(installation);
        EXPECT_EQ(start().started_tag, "v1");
        v1_state[installation.name] = read_file(data() / "state.json");
    }
    // One held-back installation whose state does not know its version.
    use(BUCKET_80);
    std::string& unknown = v1_state[BUCKET_80.name];
    const std::string version_line = "\"appVersion\": \"1.0.0\"";
    unknown.replace(unknown.find(version_line), version_line.size(), "\"appVersion\": null");
    write_file(data() / "state.json", unknown);

    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--rollout", "25"}));
    for (const auto& installation : installations) {
        SCOPED_TRACE(installation.name);
        use(installation);
        const Outcome outcome = start();
        if (installation.bucket_200 < 25) {
            EXPECT_EQ(outcome.started_tag, "v2");
            EXPECT_EQ(read_file(data() / "state.json"),
                      expected_state(published_components(), "2.0.0"));
            EXPECT_TRUE(contains(outcome.run.log,
                                 " INFO zel_launcher: Update to 2.0.0 is being rolled out to 25 % "
                                 "of installations; this one takes it\n"))
                << outcome.run.log;
        } else {
            EXPECT_EQ(outcome.started_tag, "v1");
            EXPECT_EQ(outcome.downloads, std::vector<std::string>{}) << "nothing downloaded";
            EXPECT_EQ(read_file(data() / "state.json"), v1_state[installation.name])
                << "the state is not changed";
            const std::string installed =
                installation.bucket_200 == BUCKET_80.bucket_200 ? "the installed version" : "1.0.0";
            EXPECT_TRUE(contains(outcome.run.log, held_back_line("2.0.0", 25, installed)))
                << outcome.run.log;
        }
        EXPECT_FALSE(fs::exists(data() / "update-started.json"));
        // The id stays as it was written, and no log shows it.
        EXPECT_EQ(read_file(id_file()), std::string(installation.id) + "\n");
        EXPECT_FALSE(contains(outcome.run.log, installation.id));
        EXPECT_FALSE(contains(outcome.run.log, std::string(installation.id).substr(0, 8)));
    }

    ASSERT_NO_FATAL_FAILURE(rewrite_rollout({"--rollout", "100"},
                                            "rollout of 2.0.0 (mac-x64): 100 % of installations"));
    for (const auto& installation : installations) {
        SCOPED_TRACE(installation.name);
        use(installation);
        const Outcome outcome = start();
        EXPECT_EQ(outcome.started_tag, "v2");
        EXPECT_EQ(read_file(data() / "state.json"),
                  expected_state(published_components(), "2.0.0"));
        // Those that took it at 25 % are up to date now.
        EXPECT_EQ(outcome.downloads.empty(), installation.bucket_200 < 25);
    }
}

TEST_F(RolloutE2E, CriticalReleaseUpdatesEveryInstallationWhateverTheRollout) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    for (const auto& installation : {BUCKET_24, BUCKET_80}) {
        use(installation);
        EXPECT_EQ(start().started_tag, "v1");
    }
    // Their buckets for "3.0.0" are 97 and 82: at 0 % neither would take it.
    ASSERT_NO_FATAL_FAILURE(publish("v3", "3.0.0", {"--rollout", "0", "--critical"}));
    for (const auto& installation : {BUCKET_24, BUCKET_80}) {
        SCOPED_TRACE(installation.name);
        use(installation);
        const Outcome outcome = start();
        EXPECT_EQ(outcome.started_tag, "v3");
        EXPECT_EQ(read_file(data() / "state.json"),
                  expected_state(published_components(), "3.0.0"));
        EXPECT_TRUE(contains(outcome.run.log,
                             " INFO zel_launcher: Update to 3.0.0 is critical: every "
                             "installation takes it\n"))
            << outcome.run.log;
    }
}

// With nothing installed, or a recorded component gone, there is nothing to
// keep: the release is taken whole whatever the bucket.
TEST_F(RolloutE2E, FreshOrBrokenInstallationTakesTheReleaseRegardless) {
    // Bucket 92 for "1.0.0".
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0", {"--rollout", "50"}));
    use(BUCKET_3);
    Outcome fresh = start();
    EXPECT_EQ(fresh.started_tag, "v1");
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(published_components(), "1.0.0"));
    EXPECT_TRUE(contains(fresh.run.log,
                         " INFO zel_launcher: Update to 1.0.0 is being rolled out to 50 % of "
                         "installations; this one takes it, having no complete installation to "
                         "keep\n"))
        << fresh.run.log;

    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--rollout", "0"}));
    Outcome held = start();
    EXPECT_EQ(held.started_tag, "v1");
    EXPECT_TRUE(contains(held.run.log, held_back_line("2.0.0", 0, "1.0.0"))) << held.run.log;

    // The user deleted the runtime: repairing it takes the whole release,
    // never a v1 installation with a v2 runtime.
    fs::remove_all(data() / "jre");
    Outcome repaired = start();
    EXPECT_EQ(repaired.started_tag, "v2");
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(published_components(), "2.0.0"));
    EXPECT_TRUE(fs::is_regular_file(data() / "jre" / "bin" / "java"));
}

// Started is finished: an update killed after its first components is
// completed by the next start, although the rollout was halted meanwhile.
TEST_F(RolloutE2E, UpdateKilledPartWayIsCompletedAfterTheRolloutIsHalted) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "1.0.0"));
    use(BUCKET_3);
    EXPECT_EQ(start().started_tag, "v1");
    const auto v1 = published_components();

    ASSERT_NO_FATAL_FAILURE(publish("v2", "2.0.0", {"--rollout", "90"}));
    const auto v2 = published_components();
    ASSERT_EQ(v2[2].id, "app");
    // The application, third of four, comes slowly: the launcher is killed
    // while it downloads, the runtime and the backend already installed.
    auto slow_app = std::make_shared<testing::ServedFile>(read_file(public_dir() / v2[2].url));
    slow_app->set_pace(16, 200ms);
    server_->route("/" + v2[2].url, testing::serve_file(slow_app));
    server_->clear_requests();
    const pid_t started = start_launcher(installed_launcher());
    ASSERT_TRUE(wait_for_request("/" + v2[2].url));
    // The backend commits to disk while the application downloads, and is
    // recorded once it has.
    for (auto waited = 0ms;
         waited < 10s && !contains(read_file(data() / "state.json"), v2[1].sha256);
         waited += 10ms) {
        std::this_thread::sleep_for(10ms);
    }
    const pid_t launcher = launcher_process(started, 0ms);
    ASSERT_GT(launcher, 0);
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    int status = 0;
    waitpid(started, &status, 0);

    const std::string mixed = read_file(data() / "state.json");
    EXPECT_TRUE(contains(mixed, v2[1].sha256)) << "the new backend is installed\n" << mixed;
    EXPECT_TRUE(contains(mixed, v1[2].sha256)) << "the old application still\n" << mixed;
    EXPECT_EQ(read_file(data() / "update-started.json"), started_record("2.0.0", v1, v2));

    ASSERT_NO_FATAL_FAILURE(
        rewrite_rollout({"--rollout", "0"}, "rollout of 2.0.0 (mac-x64): 0 % of installations"));
    slow_app->set_pace(0, 0ms);
    const Outcome completed = start();
    EXPECT_EQ(completed.started_tag, "v2");
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(v2, "2.0.0"));
    EXPECT_TRUE(contains(completed.run.log,
                         " INFO zel_launcher: Update to 2.0.0 is being rolled out to 0 % of "
                         "installations; this one takes it to complete the update it started\n"))
        << completed.run.log;
    EXPECT_FALSE(fs::exists(data() / "update-started.json"));

    // Finished: the halted rollout holds nothing back any more, and the
    // next release at 0 % is not taken.
    ASSERT_NO_FATAL_FAILURE(publish("v3", "3.0.0", {"--rollout", "0"}));
    const Outcome next = start();
    EXPECT_EQ(next.started_tag, "v2");
    EXPECT_TRUE(contains(next.run.log, held_back_line("3.0.0", 0, "2.0.0"))) << next.run.log;
}

// The fault: a started update that failed before committing anything opened
// every later release, whatever its rollout. Its record speaks only for the
// release it names, and only once part of it is on disk.
TEST_F(RolloutE2E, StartedUpdateThatCommittedNothingOpensNoLaterRelease) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "3.1.4"));
    use(BUCKET_3);
    EXPECT_EQ(start().started_tag, "v1");
    const auto v1 = published_components();
    const std::string v1_state = read_file(data() / "state.json");

    // The first download of 3.2.0 answers 404 (the runtime, when its
    // archive's bytes changed, else the backend): nothing of it commits.
    ASSERT_NO_FATAL_FAILURE(publish("v2", "3.2.0"));
    const auto v2 = published_components();
    const Component refused = first_brought(v1, v2);
    server_->route("/" + refused.url, testing::HttpResponse::status_only(404));
    const Run failed = run_launcher();
    EXPECT_TRUE(contains(failed.process.err, "Download returned HTTP 404")) << failed.process.err;
    EXPECT_EQ(read_file(data() / "state.json"), v1_state) << "nothing committed";
    EXPECT_EQ(read_file(data() / "update-started.json"), started_record("3.2.0", v1, v2));

    ASSERT_NO_FATAL_FAILURE(publish("v3", "3.3.0", {"--rollout", "0"}));
    const Outcome held = start();
    EXPECT_EQ(held.started_tag, "v1");
    EXPECT_EQ(held.downloads, std::vector<std::string>{}) << "nothing downloaded";
    EXPECT_EQ(read_file(data() / "state.json"), v1_state);
    EXPECT_TRUE(contains(held.run.log, held_back_line("3.3.0", 0, "3.1.4"))) << held.run.log;
    EXPECT_FALSE(contains(held.run.log, "complete the update it started")) << held.run.log;
}

// The other side: 3.2.0 fails after one of its components committed, so what
// is installed is a mix, and the next release is taken at 0 % to end it.
TEST_F(RolloutE2E, StartedUpdateThatCommittedPartTakesTheNextReleaseAtZeroPercent) {
    ASSERT_NO_FATAL_FAILURE(publish("v1", "3.1.4"));
    use(BUCKET_3);
    EXPECT_EQ(start().started_tag, "v1");
    const auto v1 = published_components();

    ASSERT_NO_FATAL_FAILURE(publish("v2", "3.2.0"));
    const auto v2 = published_components();
    ASSERT_EQ(v2[1].id, "backend");
    ASSERT_EQ(v2[2].id, "app");
    server_->route("/" + v2[2].url, testing::HttpResponse::status_only(404));
    const Run failed = run_launcher();
    EXPECT_TRUE(contains(failed.process.err, "Download returned HTTP 404")) << failed.process.err;
    const std::string mixed = read_file(data() / "state.json");
    EXPECT_TRUE(contains(mixed, v2[1].sha256)) << "the new backend is installed\n" << mixed;
    EXPECT_TRUE(contains(mixed, v1[2].sha256)) << "the old application still\n" << mixed;

    ASSERT_NO_FATAL_FAILURE(publish("v3", "3.3.0", {"--rollout", "0"}));
    const auto v3 = published_components();
    const Outcome taken = start();
    EXPECT_EQ(taken.started_tag, "v3");
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(v3, "3.3.0"));
    EXPECT_TRUE(contains(taken.run.log,
                         " INFO zel_launcher: Update to 3.3.0 is being rolled out to 0 % of "
                         "installations; this one takes it to complete the update it started\n"))
        << taken.run.log;
    EXPECT_FALSE(fs::exists(data() / "update-started.json"));
}

}  // namespace
}  // namespace zel::e2e
