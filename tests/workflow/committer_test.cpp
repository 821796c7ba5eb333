// The committer alone, with commits that only note themselves: the order of
// commits and saves, the first failure in queue order, and the state that the
// workflow gets back only once every commit queued has ended.
#include "workflow/committer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zel::workflow {
namespace {

namespace fs = std::filesystem;
using version_check::ComponentManifest;

ComponentManifest component(const std::string& id, const std::string& destination) {
    return {.id = id, .version = "2", .sha256 = "d-" + id, .destination = destination};
}

class CommitterTest : public ::testing::Test {
  protected:
    // A commit that notes `id` with the components the saved state held then,
    // and ends with `outcome`.
    Committer::Commit noting(const std::string& id, Status outcome = {}) {
        return [this, id, outcome]() -> Status {
            const auto saved = config::load_local_state(config::state_file_path(data_));
            std::lock_guard lock(noted_mutex_);
            noted_.push_back(id + " after " + std::to_string(saved.components.size()));
            return outcome;
        };
    }
    std::vector<std::string> noted() {
        std::lock_guard lock(noted_mutex_);
        return noted_;
    }

    testing::TempDir dir_;
    fs::path data_ = dir_.path();
    std::mutex noted_mutex_;
    std::vector<std::string> noted_;
};

TEST_F(CommitterTest, CommitsInQueueOrderEachSavedBeforeTheNext) {
    Committer committer(config::LocalState{}, data_);
    const fs::path download = data_ / "temp" / "ui.zip";
    testing::write_file(download, "downloaded");
    committer.push(component("jre", "jre"), noting("jre"), {});
    committer.push(component("backend", "java"), noting("backend"), {});
    committer.push(component("ui", "ui"), noting("ui"), download);

    auto drained = committer.drain();
    ASSERT_TRUE(drained) << drained.error();
    EXPECT_EQ(noted(), (std::vector<std::string>{"jre after 0", "backend after 1", "ui after 2"}));
    const config::LocalState& state = *drained;
    EXPECT_EQ(state.components.size(), 3u);
    EXPECT_EQ(state.components.at("ui").sha256, "d-ui");
    EXPECT_EQ(config::load_local_state(config::state_file_path(data_)).components.size(), 3u);
    EXPECT_FALSE(fs::exists(download)) << "a committed download goes";
}

// The first failure in queue order is the one reported, whatever ends first;
// nothing queued after it commits, and what committed before stays recorded.
TEST_F(CommitterTest, FirstFailureInQueueOrderIsReportedAndLaterOnesAreDropped) {
    Committer committer(config::LocalState{}, data_);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    committer.push(component("jre", "jre"), noting("jre"), {});
    committer.push(component("backend", "java"),
                   [&, commit = noting("backend", fail("disk full"))]() mutable {
                       released.wait();
                       return commit();
                   },
                   {});
    committer.push(component("ui", "ui"), noting("ui", fail("never run")), {});
    EXPECT_TRUE(committer.collect_finished()) << "nothing failed yet, and nothing waited";
    release.set_value();

    auto drained = committer.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error(), "Failed to install Backend: disk full");
    EXPECT_EQ(noted(), (std::vector<std::string>{"jre after 0", "backend after 1"}));
    auto after = committer.drain();
    ASSERT_TRUE(after) << "a failure is reported once";
    const config::LocalState& state = *after;
    EXPECT_EQ(state.components.count("jre"), 1u);
    EXPECT_EQ(state.components.count("backend"), 0u);
    EXPECT_EQ(state.components.count("ui"), 0u);
}

// A delta installs itself: its failure is the caller's to handle (it falls
// back to the full download), so the committer neither keeps nor records it.
TEST_F(CommitterTest, CommitNowReturnsItsFailureAndRecordsOnlySuccess) {
    Committer committer(config::LocalState{}, data_);
    EXPECT_EQ(committer.commit_now(component("jre", "jre"), noting("jre", fail("no fit"))).error(),
              "no fit");
    ASSERT_TRUE(committer.drain());
    EXPECT_TRUE(committer.drain()->get().components.empty());

    EXPECT_TRUE(committer.commit_now(component("jre", "jre"), noting("jre")));
    EXPECT_EQ(committer.drain()->get().components.at("jre").version, "2");
    EXPECT_EQ(config::load_local_state(config::state_file_path(data_)).components.size(), 1u);
}

// Real staged installations, queued and committed at once: each is on disk
// and recorded once the state is back.
TEST_F(CommitterTest, StagedInstallationsCommitThroughEitherPath) {
    Committer committer(config::LocalState{}, data_);
    const auto staged = [&](const std::string& name) {
        const fs::path source = dir_ / ("download-" + name);
        testing::write_file(source, name + " bytes");
        auto made = installer::stage_file(source, data_, name);
        EXPECT_TRUE(made) << made.error();
        return std::move(*made);
    };
    committer.push(component("backend", "backend.jar"), staged("backend.jar"), {});
    ASSERT_TRUE(committer.drain());
    EXPECT_TRUE(committer.commit_now(component("ui", "ui.bin"), staged("ui.bin")));

    EXPECT_EQ(testing::read_file(data_ / "backend.jar"), "backend.jar bytes");
    EXPECT_EQ(testing::read_file(data_ / "ui.bin"), "ui.bin bytes");
    const auto drained = committer.drain();
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->get().components.size(), 2u);
}

TEST_F(CommitterTest, NestedDestinationsAreToldApart) {
    Committer committer(config::LocalState{}, data_);
    committer.push(component("app", "app"), noting("app"), {});
    EXPECT_TRUE(committer.nests_with(component("plugin", "app/plugins")));
    EXPECT_TRUE(committer.nests_with(component("again", "app")));
    EXPECT_FALSE(committer.nests_with(component("ui", "ui")));
    EXPECT_FALSE(committer.nests_with(component("apps", "apps")));
    ASSERT_TRUE(committer.drain());
    EXPECT_FALSE(committer.nests_with(component("plugin", "app/plugins")));
}

// The fault: the commit of one component removed its download by name after
// its installer had taken it, and so the next component's download of that
// name, written meanwhile. A commit removes only the file that was there when
// it was queued.
TEST_F(CommitterTest, CommitLeavesALaterDownloadOfTheSameNameAlone) {
    struct Case {
        const char* what;
        bool taken_before_queued;  // else replaced by a new file after
    };
    for (const Case c : {Case{"taken by its installer", true},
                         Case{"replaced by a new file of that name", false}}) {
        SCOPED_TRACE(c.what);
        Committer committer(config::LocalState{}, data_);
        const fs::path download = data_ / "temp" / "jre.tar.gz";
        testing::write_file(download, "first download");
        if (c.taken_before_queued) {
            fs::remove(download);
        }
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        committer.push(
            component("jre", "jre"),
            [&, commit = noting("jre")]() mutable {
                released.wait();
                return commit();
            },
            download);
        // The next download of that name, written while the first commits.
        testing::write_file(data_ / "temp" / "next", "second download");
        fs::rename(data_ / "temp" / "next", download);
        release.set_value();
        ASSERT_TRUE(committer.drain());
        EXPECT_EQ(testing::read_file(download), "second download");
    }
}

}  // namespace
}  // namespace zel::workflow
