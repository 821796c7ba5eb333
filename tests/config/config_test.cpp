// Paths, URLs and the rules that keep component files inside the data directory.
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <tuple>

#include "config/launcher_update_record.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zel::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The real system, which reads HOME at every call.
const platform::Env& system = platform::Env::system();

// A data directory as data_dir finds it for the home folder "/h".
const fs::path DATA = "/h/.kestralvine-zel-client";

TEST(HomeDirTest, HomeVariableWinsAndDataDirIsBelowIt) {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(home_dir(system).value(), "/some/where");
    EXPECT_EQ(data_dir(system).value(), "/some/where/.kestralvine-zel-client");
}

// Only the data directory asks the machine it is given for the home folder,
// at every call; every other path derives from the data directory found.
TEST(HomeDirTest, DataDirIsFoundFromTheHomeOfTheGivenMachine) {
    ScopedEnv home("HOME", "/some/where");
    testing::TestEnv machine;
    machine.home = "/first";
    EXPECT_EQ(data_dir(machine).value(), "/first/.kestralvine-zel-client");
    machine.home = "/second";
    const fs::path data = data_dir(machine).value();
    EXPECT_EQ(data, "/second/.kestralvine-zel-client");
    EXPECT_EQ(state_file_path(data), "/second/.kestralvine-zel-client/state.json");
    EXPECT_EQ(component_destination("app", data).value(), "/second/.kestralvine-zel-client/app");
    EXPECT_EQ(component_download_path("jre", "jre.zip", data).value(),
              "/second/.kestralvine-zel-client/temp/jre.zip");

    machine.home.reset();
    EXPECT_EQ(data_dir(machine).error(), NO_HOME_DIR);
}

TEST(HomeDirTest, EmptyOrUnsetHomeFallsBackToUserDatabase) {
    auto entry = platform::user_database_home();
    ASSERT_TRUE(entry.has_value()) << "the user running the tests has no home directory entry";
    for (std::optional<std::string> value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(home_dir(system).value(), *entry);
        EXPECT_EQ(data_dir(system).value(), *entry / ".kestralvine-zel-client");
    }
}

TEST(PathsTest, EveryPathDerivesFromTheDataDirectory) {
    const fs::path d = "/h/.kestralvine-zel-client";
    struct Case {
        fs::path (*operation)(const fs::path&);
        fs::path expected;
    };
    const Case cases[] = {
        {state_file_path, d / "state.json"},
        {log_file_path, d / "launcher.log"},
        {lock_file_path, d / "launcher.lock"},
        {temp_dir, d / "temp"},
        {launcher_download_path, d / "temp" / "launcher_update_tmp"},
        {installed_launcher_path, d / "bin" / "KESTRALVINE ZEL Client"},
        {app_executable_path, d / "app" / "KESTRALVINE ZEL Client.app" / "Contents" / "MacOS" /
                                  "KESTRALVINE ZEL Client"},
        {java_executable_path, d / "jre" / "bin" / "java"},
        {backend_jar_path, d / "java" / "electron-backend.jar"},
        {ui_dir, d / "ui"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.operation(d), c.expected);
    }
}

TEST(UpdateUrlTest, BaseUrlFromEnvironment) {
    const std::string fallback(DEFAULT_UPDATE_BASE_URL);
    EXPECT_TRUE(fallback.starts_with("https://"));
    EXPECT_TRUE(fallback.ends_with("/software/updates/kestralvine/zel-client-electron"));
    struct Case {
        std::optional<std::string> value;
        std::string base;
    };
    const Case cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"///", fallback},
        {"http://127.0.0.1:8080/updates///", "http://127.0.0.1:8080/updates"},
        {"http://example.test/u/", "http://example.test/u"},
        {"not even a url", "not even a url"},
        {"http://bad\xff/x", fallback},  // not valid Unicode
    };
    for (const auto& c : cases) {
        const std::string base = update_base_url(c.value);
        EXPECT_EQ(base, c.base) << c.value.value_or("<unset>");
        EXPECT_EQ(version_manifest_url(base), c.base + "/version.json");
        EXPECT_EQ(launcher_manifest_url(base), c.base + "/launcher-version.json");
    }
}

TEST(UpdateUrlTest, ResolveDownloadUrl) {
    const std::string base = update_base_url("https://u.test/base/");
    const std::pair<std::string, std::string> cases[] = {
        {"files/jre.tar.gz", "https://u.test/base/files/jre.tar.gz"},
        {"/files/jre.tar.gz", "https://u.test/base//files/jre.tar.gz"},
        {"https://cdn.test/a.zip", "https://cdn.test/a.zip"},
        {"http://cdn.test/a.zip", "http://cdn.test/a.zip"},
        {"httpfoo.zip", "httpfoo.zip"},  // any text starting with "http" counts as absolute
        {"HTTP://cdn.test/a.zip", "https://u.test/base/HTTP://cdn.test/a.zip"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(resolve_download_url(input, base), expected) << input;
    }
}

TEST(DownloadPathTest, ExtensionOfTheWholeUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h.test/jre.tar.gz", ".tar.gz"},
        {"https://h.test/JRE.TAR.GZ", ".GZ"},
        {"https://h.test/app.zip", ".zip"},
        {"https://h.test/a.tgz", ".tgz"},
        {"files/backend.jar", ".jar"},
        {"noextension", ""},
        {"https://h.test/dir/file", ".test/dir/file"},
    };
    for (const auto& [url, extension] : cases) {
        EXPECT_EQ(download_extension(url), extension) << url;
    }
}

TEST(DownloadPathTest, FileLiesBelowTempDir) {
    const fs::path temp = "/h/.kestralvine-zel-client/temp";
    EXPECT_EQ(component_download_path("jre", "x/jre.tar.gz", DATA).value(), temp / "jre.tar.gz");
    EXPECT_EQ(component_download_path("backend", "b", DATA).value(), temp / "backend");
    // The host's dot starts the extension: the file lands in a subdirectory of temp.
    EXPECT_EQ(component_download_path("ui", "https://h.test/dir/file", DATA).value(),
              temp / "ui.test/dir/file");

    const std::pair<std::string, std::string> rejected[] = {
        {"a/b", "x.zip"}, {"../escape", "x.zip"}, {"..", "x"}, {".", "https://h.test/a./escape"},
        {"", ""},
    };
    for (const auto& [id, url] : rejected) {
        auto path = component_download_path(id, url, DATA);
        EXPECT_FALSE(path.has_value()) << id << " " << url << " -> " << path.value_or("");
    }
}

TEST(DownloadPathTest, ControlCharactersInIdOrNameAreRefused) {
    using namespace std::string_literals;
    const std::tuple<std::string, std::string, std::string> rejected[] = {
        {"..\0"s, "x.zip",
         R"(Invalid component id "..\u0000": it must not contain control characters)"},
        {"jre\t", "x.zip",
         R"(Invalid component id "jre\u0009": it must not contain control characters)"},
        {"ui", "https://h.test/ui.zi\x7f",
         R"(Invalid download file name "ui.zi\u007F": it must not contain control characters)"},
        {"ui", "https://h.test/ui.\0zip"s,
         R"(Invalid download file name "ui.\u0000zip": it must not contain control characters)"},
    };
    for (const auto& [id, url, error] : rejected) {
        auto path = component_download_path(id, url, DATA);
        ASSERT_FALSE(path.has_value()) << id << " " << url << " -> " << path.value_or("");
        EXPECT_EQ(path.error(), error);
    }
}

TEST(DestinationTest, AcceptedAndRejected) {
    const fs::path d = "/h/.kestralvine-zel-client";
    const std::pair<std::string, fs::path> accepted[] = {
        {"app", d / "app"},
        {"java", d / "java"},
        {"jre/lib", d / "jre" / "lib"},
        {"./ui", d / "ui"},
        {"java/electron-backend.jar", d / "java" / "electron-backend.jar"},
        {"a..b", d / "a..b"},
    };
    for (const auto& [destination, expected] : accepted) {
        auto path = component_destination(destination, DATA);
        ASSERT_TRUE(path.has_value()) << destination << ": " << path.error();
        EXPECT_EQ(fs::path(*path).lexically_normal(), expected.lexically_normal()) << destination;
    }
    for (std::string destination : {"", ".", "./", "./.", "/etc", "/", "..", "../x", "app/../..",
                                    "app/../../outside", "a/.."}) {
        auto path = component_destination(destination, DATA);
        EXPECT_FALSE(path.has_value()) << "'" << destination << "' -> " << path.value_or("");
        if (!path) {
            EXPECT_FALSE(path.error().empty());
        }
    }
}

// Every system call stops at a NUL, so "..\0" was ".." on disk and the home
// directory went; "\0" alone was the data directory. The launcher's own
// entries were plain destinations: "bin" replaced the launcher.
TEST(DestinationTest, ControlCharactersAndLauncherEntriesAreRefused) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> rejected[] = {
        {"..\0"s, R"(Invalid destination "..\u0000": it must not contain control characters)"},
        {"\0"s, R"(Invalid destination "\u0000": it must not contain control characters)"},
        {"app\0/x"s,
         R"(Invalid destination "app\u0000/x": it must not contain control characters)"},
        {"app\n", R"(Invalid destination "app\u000A": it must not contain control characters)"},
        {"a\x1f", R"(Invalid destination "a\u001F": it must not contain control characters)"},
        {"a\x7f", R"(Invalid destination "a\u007F": it must not contain control characters)"},
        {"bin",
         R"(Invalid destination "bin": it names "bin", which the launcher keeps in the data directory)"},
        {"BIN/x",
         R"(Invalid destination "BIN/x": it names "BIN", which the launcher keeps in the data directory)"},
        {"./temp/jre", R"(Invalid destination "./temp/jre": it names "temp", )"
                       R"(which the launcher keeps in the data directory)"},
        {"State.json", R"(Invalid destination "State.json": it names "State.json", )"
                       R"(which the launcher keeps in the data directory)"},
        {"launcher.log/", R"(Invalid destination "launcher.log/": it names "launcher.log", )"
                          R"(which the launcher keeps in the data directory)"},
        {"Launcher.Lock", R"(Invalid destination "Launcher.Lock": it names "Launcher.Lock", )"
                          R"(which the launcher keeps in the data directory)"},
    };
    for (const auto& [destination, error] : rejected) {
        auto path = component_destination(destination, DATA);
        ASSERT_FALSE(path.has_value()) << destination << " -> " << path.value_or("");
        EXPECT_EQ(path.error(), error);
    }
    // Only the first step counts, and only the whole name.
    for (std::string destination :
         {"app/bin", "jre/bin", "binary", "bin.d", "temperature", "app/state.json", "x/temp"}) {
        EXPECT_TRUE(component_destination(destination, DATA).has_value()) << destination;
    }
}

TEST(DestinationTest, LauncherEntriesCoverEveryNameTheLauncherWritesInTheDataDirectory) {
    const fs::path d = DATA;
    for (const fs::path& own :
         {temp_dir(d), state_file_path(d), log_file_path(d), lock_file_path(d),
          installed_launcher_path(d), launcher_download_path(d), accepted_manifests_path(d),
          launcher_digest_path(d), d / LAUNCHER_UPDATED_FILE_NAME}) {
        const fs::path first = *own.lexically_relative(d).begin();
        EXPECT_TRUE(is_launcher_entry(first.native())) << own;
    }
    EXPECT_TRUE(is_launcher_entry("launcher.lock"));
    EXPECT_TRUE(is_launcher_entry(STAGING_DIR_NAME));
    // The temporary names of atomic saves, which the next start removes.
    EXPECT_TRUE(is_launcher_entry("State.json.tmp-4242"));
    EXPECT_TRUE(is_launcher_entry("accepted-manifests.json.tmp-4242"));
    EXPECT_FALSE(is_launcher_entry("app"));
    EXPECT_FALSE(is_launcher_entry("state.jsonx"));
}

// On a case-insensitive macOS volume "launcher.loc" + U+212A KELVIN SIGN
// names "launcher.lock": names were compared ignoring ASCII case only.
TEST(DestinationTest, UnicodeSpellingsOfLauncherEntriesAreRefused) {
    struct Case {
        const char* first_step;
        bool refused;
    } cases[] = {
        // APFS: canonical decomposition and full case folding reach ASCII.
        {"launcher.loc\u212A", true},               // KELVIN SIGN
        {"\u017Ftate.json", true},                  // LATIN SMALL LETTER LONG S
        {"\uFB06ate.json", true},                   // LATIN SMALL LIGATURE ST
        {"\uFB05ate.json.tmp-1", true},             // LATIN SMALL LIGATURE LONG S T
        {"accepted-manife\uFB06s.json", true},      // ST ligature
        {".in\uFB06all-\u017Fta\u212Aing", false},  // K is not in the name
        {".in\uFB06all-\u017Ftaging", true},
        {"\u212Ain", false},  // "kin"
        {"TEMP", true},
        {"Launcher.Lock.PID", true},  // the lock of a file system that cannot lock
        // HFS+: these characters take no part in a comparison.
        {"b\u200Cin", true},
        {"\uFEFFtemp", true},
        {"launcher\u202A.log", true},
        {"te\u206Fmp", true},
        // Not folded onto ASCII by either.
        {"b\u0131n", false},            // LATIN SMALL LETTER DOTLESS I
        {"b\u0130n", false},            // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a mark
        {"\uFF42\uFF49\uFF4E", false},  // fullwidth "bin"
        {"\uFF34EMP", false},           // fullwidth "T"
        {"bin\u200B", false},           // ZERO WIDTH SPACE is not ignored
        {"bi\u0301n", false},           // a combining mark stays
        {"b\xffin", false},             // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_step);
        EXPECT_EQ(is_launcher_entry(c.first_step), c.refused);
        EXPECT_EQ(component_destination(std::string(c.first_step) + "/x", DATA).has_value(),
                  !c.refused);
    }
}

// Every reserved name, whatever it is, with each letter that has a folding
// spelling replaced by it.
TEST(DestinationTest, EveryLauncherEntryIsRefusedInItsFoldingSpellings) {
    const std::pair<std::string_view, std::string_view> spellings[] = {
        {"k", "\u212A"},  {"s", "\u017F"},  {"st", "\uFB06"}, {"fi", "\uFB01"},
        {"ff", "\uFB00"}, {"fl", "\uFB02"}, {"ss", "\u00DF"}};
    for (std::string_view entry : LAUNCHER_ENTRIES) {
        std::string name(entry.ends_with('*') ? entry.substr(0, entry.size() - 1) : entry);
        for (const auto& [ascii, other] : spellings) {
            for (std::size_t at = name.find(ascii); at != std::string::npos;
                 at = name.find(ascii, at + 1)) {
                std::string spelled = name;
                spelled.replace(at, ascii.size(), other);
                EXPECT_TRUE(is_launcher_entry(spelled)) << spelled;
                EXPECT_TRUE(is_launcher_entry("\u200D" + spelled)) << spelled;
            }
        }
    }
}

TEST(DestinationTest, NoHomeDirectoryIsReportedByEveryPath) {
    // Only meaningful where the user database gives no home; here we check the
    // text the operations share.
    EXPECT_EQ(NO_HOME_DIR, "Cannot determine home directory");
}

TEST(ResolvedPathTest, FollowsLinksAndLeavesMissingPathsAlone) {
    TempDir dir;
    testing::write_file(dir / "real", "x");
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(resolved_path(dir / "link"), fs::canonical(dir / "real"));
    EXPECT_EQ(resolved_path(dir / "missing" / "file"), dir / "missing" / "file");
}

}  // namespace
}  // namespace zel::config
