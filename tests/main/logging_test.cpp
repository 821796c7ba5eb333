// The log file: truncated at each start, one entry per line in the fixed
// layout, INFO and above only.
#include "main/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include <spdlog/sinks/null_sink.h>

#include "common/log.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

using testing::read_file;
using testing::TempDir;

// Fixture that resets spdlog's global state after each test, because init_logging installs a
// default logger that writes to the test's temporary file.
class LoggingTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Dropping every registered logger and installing a nameless logger with a null sink keeps
        // a later test's entries out of this test's file.
        spdlog::drop_all();
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
};

TEST_F(LoggingTest, EntryLayoutAndThreshold) {
    TempDir dir;
    auto file = dir / "launcher.log";
    init_logging(file);
    log::target(log::MAIN).info("Starting UI...");
    log::target(log::INSTALLER).warn("Cannot remove {}: {}", "/x", "Is a directory (os error 21)");
    // DEBUG and TRACE entries fall below the INFO threshold, so the layout regex below expects
    // only three lines.
    log::target(log::VERSION_CHECK).debug("never written");
    log::target(log::MAIN).trace("never written either");
    log::target(log::APP_LAUNCHER).error("boom");
    // Flushing puts every entry in the file before it is read back.
    spdlog::default_logger()->flush();

    const std::string text = read_file(file);
    // Levels are right-aligned to five characters, so INFO and WARN get two spaces. The target
    // after the level follows from the log::target that wrote the entry.
    const std::regex layout(
        "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO zel_launcher: Starting "
        "UI\\.\\.\\.\n"
        "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  WARN zel_launcher::installer: "
        "Cannot remove /x: Is a directory \\(os error 21\\)\n"
        "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z ERROR zel_launcher::app_launcher: "
        "boom\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no terminal colours in the file";
}

TEST_F(LoggingTest, TimeIsUtc) {
    TempDir dir;
    auto file = dir / "launcher.log";
    testing::ScopedEnv tz("TZ", "Asia/Kathmandu");  // +05:45, never equal to UTC
    // tzset makes the C library reread TZ, so a formatter that used local time would now print a
    // different hour.
    tzset();
    init_logging(file);
    // The expected hour is taken from a time read just before the entry and formatted by gmtime_r
    // as "T%H:", matching the timestamp layout.
    auto before = std::chrono::system_clock::now();
    log::target(log::MAIN).info("now");
    const std::string text = read_file(file);
    std::time_t t = std::chrono::system_clock::to_time_t(before);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char hour[16];
    std::strftime(hour, sizeof hour, "T%H:", &utc);
    EXPECT_NE(text.find(hour), std::string::npos) << text;
}

TEST_F(LoggingTest, EachStartReplacesThePreviousLog) {
    TempDir dir;
    auto file = dir / "launcher.log";
    // A file that already exists shows that init_logging truncates rather than appends.
    testing::write_file(file, "previous run\n");
    init_logging(file);
    log::target(log::MAIN).info("second run");
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("previous run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
}

}  // namespace
}  // namespace zel
