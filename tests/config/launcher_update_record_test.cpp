// The record a launcher leaves for the build it restarts as: read once by the
// next start, and never more than a version and a digest in the log.
#include "config/launcher_update_record.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace zel::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const LauncherUpdate UPDATE{"2026.0.7", std::string(64, 'a')};

TEST(LauncherUpdateRecordTest, TakenOnceByTheNextStart) {
    TempDir dir;
    EXPECT_EQ(take_launcher_update(dir.path()), std::nullopt) << "none left";
    ASSERT_TRUE(record_launcher_update(dir.path(), {"2026.0.6", "old"}));
    ASSERT_TRUE(record_launcher_update(dir.path(), UPDATE));
    EXPECT_EQ(take_launcher_update(dir.path()), UPDATE) << "the later record replaced the earlier";
    EXPECT_FALSE(fs::exists(dir / LAUNCHER_UPDATED_FILE_NAME));
    EXPECT_EQ(take_launcher_update(dir.path()), std::nullopt);
}

// A record that is damaged, or was written to make the log say something
// else (a line feed would start a forged entry), is removed unread.
TEST(LauncherUpdateRecordTest, UnreadableOrForgedRecordIsRemovedAsNone) {
    const std::string texts[] = {
        "",
        "{",
        "[]",
        R"({"fromVersion": "2026.0.7"})",
        R"({"fromVersion": 7, "sha256": "aa"})",
        R"({"fromVersion": "1", "fromVersion": "2", "sha256": "aa"})",
        R"({"fromVersion": "2026.0.7\n2026-01-15T08:30:12.345678Z ERROR zel_launcher: x", "sha256": "aa"})",
        R"({"fromVersion": "2026.0.7", "sha256": "aa\u001b[2J"})",
        R"({"fromVersion": ")" + std::string(5000, '1') + R"(", "sha256": "aa"})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        TempDir dir;
        write_file(dir / LAUNCHER_UPDATED_FILE_NAME, text);
        EXPECT_EQ(take_launcher_update(dir.path()), std::nullopt);
        EXPECT_FALSE(fs::exists(dir / LAUNCHER_UPDATED_FILE_NAME));
    }
    TempDir dir;
    write_file(dir / LAUNCHER_UPDATED_FILE_NAME / "something", "");
    EXPECT_EQ(take_launcher_update(dir.path()), std::nullopt);
    auto refused = record_launcher_update(dir.path(), UPDATE);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Write error: ")) << refused.error();
}

TEST(LauncherUpdateRecordTest, RecordAndItsTemporaryFilesAreLauncherEntries) {
    for (const std::string name :
         {"launcher-updated.json", "Launcher-Updated.JSON", "launcher-updated.json.tmp-4242"}) {
        EXPECT_TRUE(is_launcher_entry(name)) << name;
        EXPECT_FALSE(check_destination(name)) << name;
        EXPECT_FALSE(check_destination(name + "/ui")) << name;
    }
    EXPECT_FALSE(is_launcher_entry("launcher-update"));
}

}  // namespace
}  // namespace zel::config
