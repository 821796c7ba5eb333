// The worker's crash and the console mode's reading of the record: what a
// user sees of a crash, and the last word of a worker that ends between two
// looks at it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "main/console_mode.h"
#include "main/crash.h"
#include "main/worker.h"

namespace zel {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(CrashReportTest, PlacesAreRelativeToTheSourceTree) {
    const std::source_location here = std::source_location::current();
    EXPECT_EQ(describe_place(here), "tests/main/worker_test.cpp:" + std::to_string(here.line()) +
                                        ":" + std::to_string(here.column()));
    // Whatever lead-in the build machine's compiler saw is dropped.
    std::string self = std::source_location::current().file_name();
    std::string lead =
        self.substr(0, self.size() - std::string("tests/main/worker_test.cpp").size());
    EXPECT_EQ(source_relative(lead + "src/main/worker.cpp"), "src/main/worker.cpp");
    EXPECT_EQ(source_relative("elsewhere/x.cpp"), "elsewhere/x.cpp");
}

TEST(CrashReportTest, EveryKindOfCrashNamesFileLineAndColumn) {
    const std::source_location caught = std::source_location::current();
    const std::string at = describe_place(caught);
    EXPECT_EQ(describe_crash(std::make_exception_ptr(std::runtime_error("disk gone")), caught),
              at + ":\ndisk gone");
    EXPECT_EQ(describe_crash(std::make_exception_ptr(42), caught), at);
    Crash crash("invariant broken");
    EXPECT_EQ(describe_crash(std::make_exception_ptr(crash), caught),
              describe_place(crash.where()) + ":\ninvariant broken");
    EXPECT_TRUE(describe_place(crash.where()).starts_with("tests/main/worker_test.cpp:"));
}

// The window showed "Checking for updates..." forever: the crash must reach
// the record as its error, besides the report.
TEST(RunWorkerTest, WorkerCrashSetsTheRecordsErrorToTheReport) {
    auto status = std::make_shared<LauncherStatus>();
    CaptureStderr();
    run_worker(status, [](StatusRef) { throw std::runtime_error("state unreadable"); });
    std::string err = GetCapturedStderr();

    auto snap = status->snapshot();
    ASSERT_TRUE(snap.error);
    EXPECT_TRUE(snap.error->starts_with("Launcher crashed: src/main/worker.cpp:")) << *snap.error;
    EXPECT_TRUE(snap.error->ends_with(":\nstate unreadable")) << *snap.error;
    EXPECT_EQ(err, "ERROR: " + *snap.error + "\n") << "one report, the same text";
}

// Each case: what the record shows at the first look, what the worker writes
// just after it (between the snapshot and the look at its end), how it ended.
TEST(ConsoleModeLoopTest, LastWordOfAnEndingWorkerIsNeverLost) {
    struct Case {
        const char* name;
        std::optional<std::string> late_error;
        bool late_finished;
        WorkerOutcome outcome;
        std::string expected_err;
    };
    const Case cases[] = {
        {"error written as the worker ends", "Failed to start application: x", false,
         WorkerOutcome::Ended, "ERROR: Update failed: Failed to start application: x\n"},
        {"finished as the worker ends", std::nullopt, true, WorkerOutcome::Ended, ""},
        {"crash: its report is the only line", "Launcher crashed: src/a.cpp:1:2:\nboom", false,
         WorkerOutcome::Crashed, ""},
        {"ended without a word", std::nullopt, false, WorkerOutcome::Ended, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = std::make_shared<LauncherStatus>();
        int looks = 0;
        CaptureStderr();
        run_console_mode(status, [&] {
            if (++looks == 1) {
                if (c.late_error)
                    status->set_error(*c.late_error);
                if (c.late_finished)
                    status->mark_finished();
            }
            return c.outcome;
        });
        EXPECT_EQ(GetCapturedStderr(), c.expected_err);
    }
}

TEST(ConsoleModeLoopTest, CrashErrorAlreadyInTheRecordIsNotPrintedAgain) {
    auto status = std::make_shared<LauncherStatus>();
    status->set_error("Launcher crashed: src/a.cpp:1:2:\nboom");
    CaptureStderr();
    run_console_mode(status, [] { return WorkerOutcome::Crashed; });
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zel
