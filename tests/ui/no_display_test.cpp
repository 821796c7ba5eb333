// The real launcher where no window can be opened: the window attempt fails,
// and the console mode reports the workflow's outcome.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zel::testing {
namespace {

TEST(NoDisplay, LauncherLogsTheFailureAndTheConsoleModeTakesOver) {
    TempDir home;
    ProcessOptions options;
    options.set_env = {{"HOME", home.path().string()}, {"ZEL_UPDATE_URL", "http://127.0.0.1:9"}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.timeout = std::chrono::seconds(20);
    auto result = run_with_private_applications(ZEL_LAUNCHER_BINARY, home / "apps", options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
    std::string log = read_file(home / ".kestralvine-zel-client" / "launcher.log");
    // In this order: the start, the window's own warning, the entry point's
    // report and the switch to the console mode.
    std::size_t at = 0;
    for (std::string_view entry :
         {" INFO zel_launcher: Starting UI...",
          " WARN zel_launcher: UI error: ", "ERROR zel_launcher: UI failed: UI error: ",
          " WARN zel_launcher: Falling back to headless mode..."}) {
        auto found = log.find(entry, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << entry << "\n" << log;
        at = found + entry.size();
    }
    EXPECT_EQ(log.find("UI closed normally"), std::string::npos) << log;
}

}  // namespace
}  // namespace zel::testing
