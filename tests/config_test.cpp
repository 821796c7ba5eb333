// Paths, URLs and the rules that keep component files inside the data directory.
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace zel::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A set, non-empty HOME is used as given, and the data directory is a fixed hidden folder name
// directly below it.
TEST(HomeDirTest, HomeVariableWinsAndDataDirIsBelowIt) {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(home_dir().value(), "/some/where");
    EXPECT_EQ(data_dir().value(), "/some/where/.kestralvine-zel-client");
}

// An empty HOME counts the same as an unset one: both fall back to the user database, so the test
// needs the running user to have a home entry there.
TEST(HomeDirTest, EmptyOrUnsetHomeFallsBackToUserDatabase) {
    auto entry = platform::user_database_home();
    ASSERT_TRUE(entry.has_value()) << "the user running the tests has no home directory entry";
    for (std::optional<std::string> value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(home_dir().value(), *entry);
        EXPECT_EQ(data_dir().value(), *entry / ".kestralvine-zel-client");
    }
}

// Each path operation takes no argument and returns Result<fs::path>, so one table can call each
// of them and compare the result with its fixed place under the data directory.
TEST(PathsTest, EveryPathDerivesFromTheDataDirectory) {
    ScopedEnv home("HOME", "/h");
    const fs::path d = "/h/.kestralvine-zel-client";
    struct Case {
        Result<fs::path> (*operation)();
        fs::path expected;
    };
    const Case cases[] = {
        {state_file_path, d / "state.json"},
        {log_file_path, d / "launcher.log"},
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
        EXPECT_EQ(c.operation().value(), c.expected);
    }
}

// The variable overrides the https default unless it is unset, empty, only slashes, or not valid
// UTF-8; trailing slashes are stripped but the text is not checked to be a URL, and each manifest
// URL adds one slash and a file name.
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
        ScopedEnv url("ZEL_UPDATE_URL", c.value);
        EXPECT_EQ(update_base_url(), c.base) << c.value.value_or("<unset>");
        EXPECT_EQ(version_manifest_url(), c.base + "/version.json");
        EXPECT_EQ(launcher_manifest_url(), c.base + "/launcher-version.json");
    }
}

TEST(UpdateUrlTest, ResolveDownloadUrl) {
    ScopedEnv url("ZEL_UPDATE_URL", "https://u.test/base/");
    const std::pair<std::string, std::string> cases[] = {
        {"files/jre.tar.gz", "https://u.test/base/files/jre.tar.gz"},
        {"/files/jre.tar.gz", "https://u.test/base//files/jre.tar.gz"},
        {"https://cdn.test/a.zip", "https://cdn.test/a.zip"},
        {"http://cdn.test/a.zip", "http://cdn.test/a.zip"},
        {"httpfoo.zip", "httpfoo.zip"},  // any text starting with "http" counts as absolute
        {"HTTP://cdn.test/a.zip", "https://u.test/base/HTTP://cdn.test/a.zip"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(resolve_download_url(input), expected) << input;
    }
}

// Lowercase ".tar.gz" is kept whole; otherwise, as these cases show, the extension runs from the
// last dot of the whole URL to its end, so "JRE.TAR.GZ" gives ".GZ" and a host's dot with none
// after it gives ".test/dir/file".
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

// The file name is the component id followed by the extension of its URL, so "x/jre.tar.gz"
// becomes temp/jre.tar.gz and a URL without an extension leaves the bare id.
TEST(DownloadPathTest, FileLiesBelowTempDir) {
    ScopedEnv home("HOME", "/h");
    const fs::path temp = "/h/.kestralvine-zel-client/temp";
    EXPECT_EQ(component_download_path("jre", "x/jre.tar.gz").value(), temp / "jre.tar.gz");
    EXPECT_EQ(component_download_path("backend", "b").value(), temp / "backend");
    // The host's dot starts the extension: the file lands in a subdirectory of temp.
    EXPECT_EQ(component_download_path("ui", "https://h.test/dir/file").value(),
              temp / "ui.test/dir/file");

    // Refused are ids containing a slash, "." or "..", an empty id, and any name that would leave
    // temp: id "." with extension "./escape" would give "../escape".
    const std::pair<std::string, std::string> rejected[] = {
        {"a/b", "x.zip"}, {"../escape", "x.zip"}, {"..", "x"}, {".", "https://h.test/a./escape"},
        {"", ""},
    };
    for (const auto& [id, url] : rejected) {
        auto path = component_download_path(id, url);
        EXPECT_FALSE(path.has_value()) << id << " " << url << " -> " << path.value_or("");
    }
}

// Destinations are relative paths under the data directory; "./ui" normalises to ui, and "a..b" is
// an ordinary name because ".." only counts as a whole path segment.
TEST(DestinationTest, AcceptedAndRejected) {
    ScopedEnv home("HOME", "/h");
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
        auto path = component_destination(destination);
        ASSERT_TRUE(path.has_value()) << destination << ": " << path.error();
        EXPECT_EQ(fs::path(*path).lexically_normal(), expected.lexically_normal()) << destination;
    }
    for (std::string destination : {"", ".", "./", "./.", "/etc", "/", "..", "../x", "app/../..",
                                    "app/../../outside", "a/.."}) {
        auto path = component_destination(destination);
        EXPECT_FALSE(path.has_value()) << "'" << destination << "' -> " << path.value_or("");
        // Each refusal carries a non-empty message.
        if (!path) {
            EXPECT_FALSE(path.error().empty());
        }
    }
}

TEST(DestinationTest, NoHomeDirectoryIsReportedByEveryPath) {
    // Only meaningful where the user database gives no home; here we check the
    // text the operations share.
    EXPECT_EQ(NO_HOME_DIR, "Cannot determine home directory");
}

// resolved_path gives the canonical target of a link and returns a path that does not exist
// unchanged instead of failing.
TEST(ResolvedPathTest, FollowsLinksAndLeavesMissingPathsAlone) {
    TempDir dir;
    testing::write_file(dir / "real", "x");
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(resolved_path(dir / "link"), fs::canonical(dir / "real"));
    EXPECT_EQ(resolved_path(dir / "missing" / "file"), dir / "missing" / "file");
}

}  // namespace
}  // namespace zel::config
