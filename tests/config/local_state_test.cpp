// "state.json": strict reading where any problem is the empty state, and the
// exact text the launcher writes.
#include "config/local_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/utf8.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace zel::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

LocalState full_state() {
    LocalState state;
    state.app_version = "1.4.2";
    state.launcher_version = "2026.0.8";
    state.components["jre"] = {"17.0.9", std::string(64, 'a')};
    state.installed = true;
    state.install_path = "/Users/x/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client";
    return state;
}

// A default LocalState has no component and every optional field unset; the expected text shows
// unset fields written as JSON null rather than left out, two-space indentation, and no newline
// after the closing brace.
TEST(LocalStateTest, EmptyStateIsWrittenExactlyAndReadsBack) {
    TempDir dir;
    auto path = dir / "state.json";
    ASSERT_TRUE(save_local_state(LocalState{}, path));
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"appVersion\": null,\n"
              "  \"launcherVersion\": null,\n"
              "  \"components\": {},\n"
              "  \"installed\": null,\n"
              "  \"installPath\": null\n"
              "}");
    // Reading that exact text back must give the default state again, so null is accepted wherever
    // a field is optional.
    EXPECT_EQ(load_local_state(path), LocalState{});
}

TEST(LocalStateTest, FullStateIsWrittenExactlyAndReadsBack) {
    TempDir dir;
    auto path = dir / "state.json";
    LocalState state = full_state();
    // This digest holds a quote, a backslash, a slash, control bytes and a multi-byte UTF-8
    // sequence, so the expected text below shows how each kind of character is written.
    state.components["app"] = {"3.1", "b\"\\/\x01\x1f\b\t\n\f\r\xc3\xa9"};
    ASSERT_TRUE(save_local_state(state, path));
    EXPECT_EQ(
        read_file(path),
        "{\n"
        "  \"appVersion\": \"1.4.2\",\n"
        "  \"launcherVersion\": \"2026.0.8\",\n"
        "  \"components\": {\n"
        "    \"app\": {\n"
        "      \"version\": \"3.1\",\n"
        "      \"sha256\": \"b\\\"\\\\/\\u0001\\u001f\\b\\t\\n\\f\\r\xc3\xa9\"\n"
        "    },\n"
        "    \"jre\": {\n"
        "      \"version\": \"17.0.9\",\n"
        "      \"sha256\": \"" +
            std::string(64, 'a') +
            "\"\n"
            "    }\n"
            "  },\n"
            "  \"installed\": true,\n"
            "  \"installPath\": \"/Users/x/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client\"\n"
            "}");
    EXPECT_EQ(load_local_state(path), state);
}

// Each case is a whole file that breaks one rule of the format, and the reader must give the
// default state rather than keep what it read before the problem: "missing components" has a valid
// installed and installPath and still yields nothing.
TEST(LocalStateTest, ProblemsReadAsTheEmptyState) {
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "hello"},
        {"empty file", ""},
        {"array", "[]"},
        {"missing components", R"({"installed": true, "installPath": "/x"})"},
        {"installed is a string", R"({"components": {}, "installed": "yes"})"},
        {"component without sha256", R"({"components": {"jre": {"version": "1"}}})"},
        {"component version is a number",
         R"({"components": {"jre": {"version": 1, "sha256": "x"}}})"},
        {"repeated record key", R"({"components": {}, "appVersion": "1", "appVersion": "2"})"},
        {"repeated component key",
         R"({"components": {"jre": {"version": "1", "version": "2", "sha256": "x"}}})"},
        {"second value after the object", R"({"components": {}} {})"},
        {"trailing garbage", R"({"components": {}} x)"},
        // Fault 5: the JSON lexer took a NUL for the end of the input.
        {"NUL then garbage", R"({"components": {}})" + std::string(1, '\0') + "garbage"},
        {"NUL then a second document",
         R"({"components": {}})" + std::string(1, '\0') + R"({"components": {}})"},
        {"invalid UTF-8", "{\"components\": {}, \"appVersion\": \"\xff\"}"},
        {"case of keys matters", R"({"Components": {}})"},
        {"larger than any state of ours (1 MiB)",
         R"({"components": {}, "installed": true})" + std::string(1 << 20, ' ')},
        {"nested deeper than any state",
         R"({"components": {}, "x": )" + std::string(40, '[') + std::string(40, ']') + "}"},
    };
    // One directory serves every case; each write_file replaces the previous case's text before
    // the next read.
    TempDir dir;
    for (const auto& [what, text] : cases) {
        write_file(dir / "state.json", text);
        EXPECT_EQ(load_local_state(dir / "state.json"), LocalState{}) << what;
    }
    // A file that does not exist reads as the default state, the same as a damaged one.
    EXPECT_EQ(load_local_state(dir / "missing.json"), LocalState{});
}

// Whitespace around the object, unknown top-level keys (even repeated ones), extra keys inside a
// component and null for an optional field are all accepted, and a repeated component id is not an
// error either, unlike a repeated known key in the previous test.
TEST(LocalStateTest, LenientWhereTheFormatAllows) {
    TempDir dir;
    auto path = dir / "state.json";
    write_file(path,
               R"(  {"components": {"jre": {"version": "1", "sha256": "old", "extra": [1, {}]},
                          "jre": {"version": "2", "sha256": "new"}},
        "unknown": {"anything": true}, "unknown": 1,
        "appVersion": null, "installed": false}
    )");
    LocalState state = load_local_state(path);
    LocalState expected;
    expected.components["jre"] = {"2", "new"};  // a repeated component id keeps the last value
    expected.installed = false;
    EXPECT_EQ(state, expected);
}

// The extra "note" key is ignored on reading, so a load followed by a save writes back only
// version and sha256; the input's key order, sha256 before version, makes no difference.
TEST(LocalStateTest, ExtraComponentKeysAreDroppedOnSave) {
    TempDir dir;
    auto path = dir / "state.json";
    write_file(path, R"({"components": {"ui": {"sha256": "s", "version": "v", "note": "x"}}})");
    ASSERT_TRUE(save_local_state(load_local_state(path), path));
    EXPECT_EQ(read_file(path).find("note"), std::string::npos);
    EXPECT_EQ(load_local_state(path).components.at("ui"), (ComponentState{"v", "s"}));
}

// What an installation provided is one more key of its entry, written only
// when known: an entry without it (written before it was kept, or by an older
// launcher) reads as not known, and an older launcher reads the new entries.
TEST(LocalStateTest, ProvidesIsWrittenOnlyWhenKnownAndReadsBack) {
    TempDir dir;
    auto path = dir / "state.json";
    LocalState state;
    // provides is the optional third member of a component; an empty list is kept apart from an
    // unset one.
    state.components["app"] = {"1", "a", std::vector<std::string>{"app/x/y", "app/z"}};
    state.components["jre"] = {"17", "j", std::vector<std::string>{}};
    state.components["ui"] = {"2", "u"};
    ASSERT_TRUE(save_local_state(state, path));
    // A non-empty provides list is written one entry per line, an empty one as [] on a single
    // line, and an unset one not at all, as for "ui".
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"appVersion\": null,\n"
              "  \"launcherVersion\": null,\n"
              "  \"components\": {\n"
              "    \"app\": {\n"
              "      \"version\": \"1\",\n"
              "      \"sha256\": \"a\",\n"
              "      \"provides\": [\n"
              "        \"app/x/y\",\n"
              "        \"app/z\"\n"
              "      ]\n"
              "    },\n"
              "    \"jre\": {\n"
              "      \"version\": \"17\",\n"
              "      \"sha256\": \"j\",\n"
              "      \"provides\": []\n"
              "    },\n"
              "    \"ui\": {\n"
              "      \"version\": \"2\",\n"
              "      \"sha256\": \"u\"\n"
              "    }\n"
              "  },\n"
              "  \"installed\": null,\n"
              "  \"installPath\": null\n"
              "}");
    EXPECT_EQ(load_local_state(path), state);
    // The entry written without the key reads back with provides unset, not as an empty list.
    EXPECT_EQ(load_local_state(path).components.at("ui").provides, std::nullopt);

    // A provides key that is present but not an array of strings, or that is repeated, spoils the
    // whole file as any other problem does.
    const std::pair<const char*, std::string> refused[] = {
        {"provides is a string",
         R"({"components": {"j": {"version": "1", "sha256": "s", "provides": "x"}}})"},
        {"provides holds a number",
         R"({"components": {"j": {"version": "1", "sha256": "s", "provides": [1]}}})"},
        {"provides repeated",
         R"({"components": {"j": {"version": "1", "sha256": "s", "provides": [], "provides": []}}})"},
    };
    for (const auto& [what, text] : refused) {
        write_file(path, text);
        EXPECT_EQ(load_local_state(path), LocalState{}) << what;
    }
    // An explicit null for provides reads as not known, the same as a missing key.
    write_file(path, R"({"components": {"j": {"version": "1", "sha256": "s", "provides": null}}})");
    EXPECT_EQ(load_local_state(path).components.at("j"), (ComponentState{"1", "s"}));
}

// display_path turns each invalid byte into U+FFFD, so two bad bytes become two replacement
// characters, each saved as the three UTF-8 bytes EF BF BD.
TEST(LocalStateTest, InstallPathWithInvalidUtf8IsStoredWithReplacementCharacter) {
    TempDir dir;
    LocalState state;
    state.install_path = display_path(fs::path("/tmp/bad\xff\xfe/bin"));
    ASSERT_TRUE(save_local_state(state, dir / "state.json"));
    EXPECT_NE(read_file(dir / "state.json").find("\"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD/bin\""),
              std::string::npos);
    EXPECT_EQ(load_local_state(dir / "state.json").install_path, "/tmp/bad\uFFFD\uFFFD/bin");
}

// Reading threw "basic_filebuf::underflow error reading the file: Is a
// directory" and killed the workflow.
TEST(LocalStateTest, UnreadableStateFileReadsAsTheEmptyStateWithoutThrowing) {
    TempDir dir;
    fs::create_directories(dir / "state.json");
    // For both paths load_local_state must give the default state and let no stream error escape,
    // which EXPECT_NO_THROW checks.
    const fs::path cases[] = {
        dir / "state.json",  // a directory
        "/proc/self/mem",    // opens, then every read fails (EIO)
    };
    for (const auto& path : cases) {
        LocalState state;
        // state is assigned inside the macro so it still holds the result for the comparison that
        // follows.
        EXPECT_NO_THROW(state = load_local_state(path)) << path;
        EXPECT_EQ(state, LocalState{}) << path;
    }
}

// A save killed between the write and the rename left "state.json.tmp-<pid>"
// for ever.
TEST(LocalStateTest, SaveLeftoversOfKilledRunsAreRemovedAndNothingElse) {
    TempDir dir;
    ASSERT_TRUE(save_local_state(full_state(), dir / "state.json"));
    // A leftover is "state.json.tmp-" followed by digits only, however many there are.
    const char* leftovers[] = {"state.json.tmp-1", "state.json.tmp-4194304"};
    // Each kept name misses that pattern in one way: no digits, digits then a letter, a letter,
    // another file's prefix, another suffix, or an unrelated name.
    const char* kept[] = {"state.json.tmp-",   "state.json.tmp-12x", "state.json.tmp-x",
                          "other.json.tmp-12", "state.json.bak",     "launcher.lock"};
    for (const char* name : leftovers)
        write_file(dir / name, "{\"components\": ");
    for (const char* name : kept)
        write_file(dir / name, "not ours");
    // A directory that matches the pattern is left alone, so the cleanup removes regular files
    // only.
    fs::create_directories(dir / "state.json.tmp-77");  // we never make directories

    remove_save_leftovers(dir / "state.json");

    for (const char* name : leftovers)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char* name : kept)
        EXPECT_EQ(read_file(dir / name), "not ours") << name;
    EXPECT_TRUE(fs::is_directory(dir / "state.json.tmp-77"));
    // The state file itself is not a leftover and still reads back in full after the cleanup.
    EXPECT_EQ(load_local_state(dir / "state.json"), full_state());
}

// A regular file stands where the parent directory must go, so creating it fails; the error names
// that step and includes the OS error number, and the file in the way is not touched.
TEST(LocalStateTest, UncreatableParentFailsBeforeWriting) {
    TempDir dir;
    write_file(dir / "data", "a regular file where the data directory belongs");
    auto result = save_local_state(full_state(), dir / "data" / "state.json");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Cannot create state dir: ")) << result.error();
    EXPECT_NE(result.error().find(" (os error "), std::string::npos) << result.error();
    EXPECT_EQ(read_file(dir / "data"), "a regular file where the data directory belongs");
}

// Every missing directory above the file is created, two levels here.
TEST(LocalStateTest, CreatesMissingParentDirectories) {
    TempDir dir;
    auto path = dir / "a" / "b" / "state.json";
    ASSERT_TRUE(save_local_state(full_state(), path));
    EXPECT_EQ(load_local_state(path), full_state());
}

// A save cut off by a full disk (here: a file-size limit far below the
// state's size) must leave the previous file as it was.
TEST(LocalStateTest, InterruptedSaveNeverDamagesThePreviousFile) {
    TempDir dir;
    auto path = dir / "state.json";
    ASSERT_TRUE(save_local_state(full_state(), path));
    const std::string before = read_file(path);

    // Two thousand components make the saved text far larger than the 4096-byte file-size limit
    // set in the child, so the write is cut off partway.
    LocalState big = full_state();
    for (int i = 0; i < 2000; ++i) {
        big.components["component-" + std::to_string(i)] = {"1.0", std::string(64, 'f')};
    }
    // The limit is set in a forked child so that it cannot affect the test process; the child
    // reports through its exit status whether the save failed with a write error.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing
        // the process, so save_local_state sees the failure and can return it.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto result = save_local_state(big, path);
        // Exit status 0 means the save failed with a "Write error: " message; _exit ends the child
        // without running exit handlers or flushing buffers it shares with the parent after fork.
        _exit(!result && result.error().starts_with("Write error: ") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail with \"Write error: {}\"";
    // The previous file must be unchanged byte for byte and must still load as the full state.
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(load_local_state(path), full_state());
    // No temporary file is left beside it.
    int entries = 0;
    // Exactly one entry means state.json alone is left, so the failed save removed everything it
    // wrote.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace zel::config
