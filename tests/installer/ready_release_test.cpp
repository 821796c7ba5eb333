// A release kept for a later start: stages moved out of the staging area
// untouched, the record naming them, and the swap by renames that a kill at
// any point leaves completable.
#include "installer/ready_release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/component_install.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel::installer {
namespace {

using zel::testing::build_zip;
using zel::testing::read_file;
using zel::testing::TempDir;
using zel::testing::write_file;

// An installed release of a tree ("app") and a file ("java/backend.jar"),
// and the next one staged for "app", the file and a destination that is new
// in it ("extra.txt").
struct Scene {
    TempDir tmp;
    fs::path root = tmp / "data";
    ReadyRelease ready{.version = "2.0.0", .manifest = "{}", .stages = {}};

    Scene() {
        write_file(root / "app" / "v", "old app");
        write_file(root / "java" / "backend.jar", "old jar");
    }
    void keep(const std::string& id, Result<StagedInstall> staged) {
        ASSERT_TRUE(staged.has_value()) << staged.error();
        auto kept = staged->keep_for_later();
        ASSERT_TRUE(kept.has_value()) << kept.error();
        ready.stages.push_back({id, *kept});
    }
    void stage_next() {
        write_file(tmp / "dl" / "app.zip", build_zip({{"v", "new app"}}));
        keep("app", stage_archive(tmp / "dl" / "app.zip", root, "app", SourceAfterUse::Remove));
        write_file(tmp / "dl" / "backend.jar", "new jar");
        keep("backend", stage_file(tmp / "dl" / "backend.jar", root, "java/backend.jar",
                                   SourceAfterUse::Remove));
        write_file(tmp / "dl" / "extra.txt", "extra");
        keep("extra",
             stage_file(tmp / "dl" / "extra.txt", root, "extra.txt", SourceAfterUse::Remove));
        ASSERT_TRUE(write_ready_release(root, ready).has_value());
    }
    fs::path stage(std::size_t i) const { return root / ".ready-release" / ready.stages[i].stage; }
    bool holds_old() const {
        return read_file(root / "app" / "v") == "old app" &&
               read_file(root / "java" / "backend.jar") == "old jar" &&
               !fs::exists(root / "extra.txt");
    }
    bool holds_new() const {
        return read_file(root / "app" / "v") == "new app" &&
               read_file(root / "java" / "backend.jar") == "new jar" &&
               read_file(root / "extra.txt") == "extra" && !fs::exists(root / "app" / "v.old");
    }
};

TEST(ReadyRelease, KeptStagesLeaveTheInstallationAsItIsUntilTheSwap) {
    Scene s;
    ASSERT_NO_FATAL_FAILURE(s.stage_next());
    EXPECT_TRUE(s.holds_old());
    EXPECT_FALSE(fs::exists(s.root / ".install-staging")) << "kept stages leave the staging area";
    EXPECT_FALSE(fs::exists(s.tmp / "dl" / "app.zip")) << "the download goes once staged";
    EXPECT_EQ(read_ready_release(s.root), s.ready);
    // The recovery of killed installations does not take a kept stage for a leftover.
    (void)recover_interrupted_installs(s.root);
    EXPECT_FALSE(swap_begun(s.root, s.ready));
    EXPECT_EQ(
        ready_destinations(s.root, s.ready),
        (std::vector<fs::path>{s.root / "app", s.root / "java/backend.jar", s.root / "extra.txt"}));

    ASSERT_TRUE(swap_in_ready(s.root, s.ready).has_value());
    EXPECT_TRUE(s.holds_new());
    EXPECT_TRUE(swap_begun(s.root, s.ready));
    // Swapping again (a start killed before it recorded the swap) changes nothing.
    ASSERT_TRUE(swap_in_ready(s.root, s.ready).has_value());
    EXPECT_TRUE(s.holds_new());
    discard_ready_release(s.root);
    EXPECT_FALSE(fs::exists(s.root / ".ready-release"));
    EXPECT_FALSE(fs::exists(s.root / "ready-release.json"));
    EXPECT_FALSE(read_ready_release(s.root));
}

// A kill after any of the swap's renames (each destination set aside, then
// the new one in its place): the next swap completes the release from what
// the stages show, and never leaves a mix.
TEST(ReadyRelease, SwapCutOffAfterAnyRenameIsCompleted) {
    for (int renames = 0; renames <= 6; ++renames) {
        SCOPED_TRACE(renames);
        Scene s;
        ASSERT_NO_FATAL_FAILURE(s.stage_next());
        const std::pair<fs::path, fs::path> steps[] = {
            {s.root / "app", s.stage(0) / "old"},
            {s.stage(0) / "new", s.root / "app"},
            {s.root / "java/backend.jar", s.stage(1) / "old"},
            {s.stage(1) / "new", s.root / "java/backend.jar"},
            {s.stage(2) / "new", s.root / "extra.txt"},  // nothing there to set aside
        };
        for (int i = 0; i < std::min(renames, 5); ++i) {
            fs::rename(steps[i].first, steps[i].second);
        }
        EXPECT_EQ(swap_begun(s.root, s.ready), renames > 0);
        auto swapped = swap_in_ready(s.root, s.ready);
        ASSERT_TRUE(swapped.has_value()) << swapped.error().error;
        EXPECT_TRUE(s.holds_new());
    }
}

// A record that cannot be read names no release; a stage name is one step in
// the ready area, never a path leading out of it.
TEST(ReadyRelease, UnreadableRecordsNameNoRelease) {
    const char* records[] = {
        "",
        "not json",
        "[]",
        R"({"version":"2","manifest":"{}"})",
        R"({"version":2,"manifest":"{}","stages":[]})",
        R"({"version":"2","manifest":"{}","stages":[{"component":"a"}]})",
        R"({"version":"2","manifest":"{}","stages":[{"component":"a","stage":"../x"}]})",
        R"({"version":"2","manifest":"{}","stages":[{"component":"a","stage":".."}]})",
        R"({"version":"2","manifest":"{}","stages":[{"component":"a","stage":""}]})",
    };
    for (const char* record : records) {
        SCOPED_TRACE(record);
        TempDir tmp;
        write_file(tmp / "ready-release.json", record);
        EXPECT_FALSE(read_ready_release(tmp.path()));
    }
    TempDir tmp;
    EXPECT_FALSE(read_ready_release(tmp.path())) << "no record";
    write_file(tmp / ".ready-release" / "1-0" / "new", "cut off");
    write_file(tmp / "ready-release.json.tmp-4242", "{\"vers");
    write_file(tmp / "state.json", "{}");
    EXPECT_TRUE(remove_unrecorded_stages(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp / ".ready-release"));
    EXPECT_FALSE(fs::exists(tmp / "ready-release.json.tmp-4242"));
    EXPECT_TRUE(fs::exists(tmp / "state.json"));
    EXPECT_FALSE(remove_unrecorded_stages(tmp.path()));
}

// A stage gone from the ready area fails the swap before anything moves.
TEST(ReadyRelease, MissingStageFailsBeforeAnythingMoves) {
    Scene s;
    ASSERT_NO_FATAL_FAILURE(s.stage_next());
    fs::remove_all(s.stage(2));
    auto swapped = swap_in_ready(s.root, s.ready);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_TRUE(swapped.error().rolled_back);
    EXPECT_TRUE(s.holds_old());
}

}  // namespace
}  // namespace zel::installer
