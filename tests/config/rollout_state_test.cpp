// The installation id and the record of a started update: kept in files of
// their own in the data directory, made again when lost, and never a reason
// for a run to fail.
#include "config/rollout_state.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/config.h"
#include "support/temp_dir.h"

namespace zel::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The first load creates the data directory and a random id, stored as 32 lowercase hex digits and
// one newline; a second load returns the same id and leaves the file's text unchanged.
TEST(InstallationIdTest, MadeOnceThenKept) {
    TempDir dir;
    const fs::path data = dir / "data";
    const KeptInstallationId first = load_installation_id(data);
    // not_kept is empty when the id was stored, and otherwise holds the error text, which the
    // message prints.
    EXPECT_FALSE(first.not_kept) << *first.not_kept;
    const std::string text = read_file(data / INSTALLATION_ID_FILE_NAME);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{32}\n"))) << text;
    EXPECT_EQ(load_installation_id(data).id, first.id);
    EXPECT_EQ(read_file(data / INSTALLATION_ID_FILE_NAME), text);

    // Random: another installation gets another id.
    EXPECT_NE(load_installation_id(dir / "other").id, first.id);
}

// Hex digits of either case, with or without a trailing newline, are accepted; each pair of digits
// gives one of the 16 bytes in order, and the file is not rewritten into the lowercase form.
TEST(InstallationIdTest, WrittenIdIsReadAsItsBytes) {
    TempDir dir;
    for (const std::string text :
         {"00112233445566778899aabbccddeeff\n", "00112233445566778899AABBCCDDEEFF"}) {
        write_file(dir / INSTALLATION_ID_FILE_NAME, text);
        const KeptInstallationId kept = load_installation_id(dir.path());
        EXPECT_EQ(kept.id, (InstallationId{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}))
            << text;
        EXPECT_EQ(read_file(dir / INSTALLATION_ID_FILE_NAME), text) << "kept as it was";
    }
}

TEST(InstallationIdTest, UnreadableIdIsMadeAgain) {
    // Anything but exactly 32 hex digits followed by at most one newline is replaced; the last
    // case is 32 digits and a NUL byte, built with an explicit length so the NUL is not cut off.
    const std::string unreadable[] = {
        "",
        "00112233445566778899aabbccddeef\n",     // 31 digits
        "00112233445566778899aabbccddeeff0\n",   // 33
        "00112233445566778899aabbccddeefg\n",    // not hexadecimal
        " 00112233445566778899aabbccddeeff\n",   // a blank in front
        "00112233445566778899aabbccddeeff\n\n",  // two newlines
        std::string("00112233445566778899aabbccddeeff\0", 33),
    };
    for (const auto& text : unreadable) {
        TempDir dir;
        write_file(dir / INSTALLATION_ID_FILE_NAME, text);
        const KeptInstallationId kept = load_installation_id(dir.path());
        EXPECT_FALSE(kept.not_kept);
        const std::string written = read_file(dir / INSTALLATION_ID_FILE_NAME);
        EXPECT_TRUE(std::regex_match(written, std::regex("[0-9a-f]{32}\n"))) << written;
        // The new id was stored, so the next load returns it rather than making another one.
        EXPECT_EQ(load_installation_id(dir.path()).id, kept.id);
    }
}

// Where no file can be written the id comes from the data directory's path:
// the same at every start, so the installation keeps its buckets.
TEST(InstallationIdTest, IdThatCannotBeKeptIsTheSameAtEveryStart) {
    TempDir dir;
    write_file(dir / "file", "not a directory");
    // The parent is a regular file, so no directory can be made here; the error text carries the
    // OS message "Not a directory".
    const fs::path below_file = dir / "file" / "data";
    const KeptInstallationId first = load_installation_id(below_file);
    ASSERT_TRUE(first.not_kept);
    EXPECT_NE(first.not_kept->find("Not a directory"), std::string::npos) << *first.not_kept;
    // The same path gives the same id although nothing was stored, and a different path gives a
    // different id, so the fallback id depends only on the path.
    EXPECT_EQ(load_installation_id(below_file).id, first.id);
    EXPECT_NE(load_installation_id(dir / "file" / "data2").id, first.id);

    // A directory where the file belongs: neither readable nor replaceable.
    fs::create_directories(dir / "blocked" / INSTALLATION_ID_FILE_NAME);
    const KeptInstallationId blocked = load_installation_id(dir / "blocked");
    ASSERT_TRUE(blocked.not_kept);
    EXPECT_EQ(load_installation_id(dir / "blocked").id, blocked.id);
    // The directory blocking the id file is left in place rather than removed.
    EXPECT_TRUE(fs::is_directory(dir / "blocked" / INSTALLATION_ID_FILE_NAME));
}

// The record holds the version text with its quotes escaped and ends with a newline; a later
// record replaces the earlier one, and clearing removes the file, also without error when there is
// nothing to clear.
TEST(UpdateStartedTest, RecordedReadAndCleared) {
    TempDir dir;
    EXPECT_EQ(read_update_started(dir.path()), std::nullopt);
    const StartedUpdate beta{"1.2.0 \"beta\"", std::nullopt};
    ASSERT_TRUE(record_update_started(dir.path(), beta));
    EXPECT_EQ(read_update_started(dir.path()), beta);
    EXPECT_EQ(read_file(dir / UPDATE_STARTED_FILE_NAME),
              "{\n  \"version\": \"1.2.0 \\\"beta\\\"\"\n}\n");
    const StartedUpdate next{"1.3.0", std::nullopt};
    ASSERT_TRUE(record_update_started(dir.path(), next));
    EXPECT_EQ(read_update_started(dir.path()), next);
    clear_update_started(dir.path());
    EXPECT_FALSE(fs::exists(dir / UPDATE_STARTED_FILE_NAME));
    clear_update_started(dir.path());  // nothing to clear is no fault
    EXPECT_EQ(read_update_started(dir.path()), std::nullopt);
}

// The list of what the update brings is a key of its own beside "version",
// which launchers that know only "version" read as before: their reader
// passes over keys it does not know.
TEST(UpdateStartedTest, ComponentsAreKeptInOrderBesideTheVersion) {
    TempDir dir;
    // Order and duplicates are kept: "backend" appears twice with different digests and reads back
    // exactly as given.
    const StartedUpdate update{
        "3.2.0", std::vector<ComponentDigest>{{"backend", "b2"}, {"jre", "j1"}, {"backend", "b3"}}};
    ASSERT_TRUE(record_update_started(dir.path(), update));
    EXPECT_EQ(read_update_started(dir.path()), update);
    const std::string text = read_file(dir / UPDATE_STARTED_FILE_NAME);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": \"3.2.0\",\n  \"components\": [\n")) << text;

    // An empty list is written and read back as empty, which is different from a record that has
    // no list.
    const StartedUpdate none{"3.2.0", std::vector<ComponentDigest>{}};
    ASSERT_TRUE(record_update_started(dir.path(), none));
    EXPECT_EQ(read_update_started(dir.path()), none) << "an empty list is not a missing one";
}

// When "components" is not an array of objects that each have a string id and a string sha256, or
// when it is repeated, only the list is dropped and the version is still read; the last case has
// no list and an unknown key, which is ignored.
TEST(UpdateStartedTest, ListThatCannotBeReadCountsAsNone) {
    const std::string texts[] = {
        R"({"version": "2.0.0", "components": null})",
        R"({"version": "2.0.0", "components": {"id": "jre", "sha256": "j"}})",
        R"({"version": "2.0.0", "components": [{"id": "jre"}]})",
        R"({"version": "2.0.0", "components": [{"id": "jre", "sha256": 1}]})",
        R"({"version": "2.0.0", "components": ["jre"]})",
        R"({"version": "2.0.0", "components": [], "components": []})",
        R"({"version": "2.0.0", "later": true})",
    };
    for (const auto& text : texts) {
        TempDir dir;
        write_file(dir / UPDATE_STARTED_FILE_NAME, text);
        EXPECT_EQ(read_update_started(dir.path()), (StartedUpdate{"2.0.0", std::nullopt})) << text;
    }
}

// The whole record is refused when it is not an object, has no string version, or repeats version;
// "{}" has no version and the last case is a bare string.
TEST(UpdateStartedTest, UnreadableRecordIsNone) {
    for (const std::string text : {"", "{", "[]", "{}", R"({"version": 1})",
                                   R"({"version": "1", "version": "2"})", "\"1.2.0\""}) {
        TempDir dir;
        write_file(dir / UPDATE_STARTED_FILE_NAME, text);
        EXPECT_EQ(read_update_started(dir.path()), std::nullopt) << text;
    }
    TempDir dir;
    // A directory in the record's place reads as no record, and recording fails with a "Write
    // error: " message.
    fs::create_directories(dir / UPDATE_STARTED_FILE_NAME);
    EXPECT_EQ(read_update_started(dir.path()), std::nullopt);
    auto refused = record_update_started(dir.path(), {"1.2.0", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Write error: ")) << refused.error();
}

// The names match whatever their case and with a .tmp- suffix, and check_destination refuses each
// of them, so a component cannot be installed over these files.
TEST(RolloutStateTest, FilesAreLauncherEntriesAndLeftoversGo) {
    for (const std::string name : {"installation-id", "Installation-ID", "installation-id.tmp-4242",
                                   "update-started.json", "update-started.json.tmp-4242"}) {
        EXPECT_TRUE(is_launcher_entry(name)) << name;
        EXPECT_FALSE(check_destination(name)) << name;
    }
    TempDir dir;
    for (const char* name : {"installation-id.tmp-4242", "update-started.json.tmp-17"})
        write_file(dir / name, "cut off");
    write_file(dir / "installation-id", "kept");
    // Only the temporary files go; the id file itself is left as it was.
    remove_rollout_leftovers(dir.path());
    EXPECT_FALSE(fs::exists(dir / "installation-id.tmp-4242"));
    EXPECT_FALSE(fs::exists(dir / "update-started.json.tmp-17"));
    EXPECT_EQ(read_file(dir / "installation-id"), "kept");
}

}  // namespace
}  // namespace zel::config
