// Update data that tries to reach outside the data directory or to fill the
// disk, against the real launcher: each release is refused with its error,
// and nothing outside the data directory, nor the installed launcher and
// "state.json", changes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/zip_builder.h"

namespace zel::e2e {
namespace {

using testing::read_file;
using testing::write_file;
using zel::testing::build_zip;

class HostileReleaseE2E : public LauncherE2E {
  protected:
    // The user's own files beside the data directory, then a good release
    // installed: what every case below must leave as it is.
    void install_good_release(const std::vector<Component>& extra = {}) {
        write_file(home() / "documents" / "letter.txt", "dear reader");
        write_file(home() / "documents" / "deep" / "photo.jpg", std::string(1000, 'p'));
        write_file(home() / ".profile", "export EDITOR=vi\n");
        good_ = standard_components();
        good_.insert(good_.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(install_first(good_));
        home_before_ = snapshot_outside_data();
        launcher_before_ = read_file(installed_launcher());
        state_before_ = read_file(data() / "state.json");
        ASSERT_EQ(state_before_, expected_state(good_));
    }

    // Every path below the home directory but the data directory and the
    // stand-in application's records, with what it is and holds.
    std::map<std::string, std::string> snapshot_outside_data() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(home());
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::path& path = it->path();
            if (path == data()) {
                it.disable_recursion_pending();
                continue;
            }
            if (path.filename().string().starts_with("app-run-")) {
                continue;
            }
            const std::string key = fs::relative(path, home()).string();
            if (it->is_symlink()) {
                out[key] = "link " + fs::read_symlink(path).string();
            } else if (it->is_directory()) {
                out[key] = "dir";
            } else {
                out[key] = "file " + read_file(path);
            }
        }
        return out;
    }

    // A release of the good components plus `hostile`, run once; its error.
    std::string run_release(const std::vector<Component>& hostile) {
        std::vector<Component> components = good_;
        components.insert(components.end(), hostile.begin(), hostile.end());
        write_version_manifest(components);
        auto run = run_launcher();
        EXPECT_EQ(run.process.exit_code, 0);
        return run.process.err;
    }

    void expect_nothing_outside_changed() {
        EXPECT_EQ(snapshot_outside_data(), home_before_);
        EXPECT_EQ(read_file(installed_launcher()), launcher_before_);
        EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), "backend jar v1");
        EXPECT_TRUE(fs::is_regular_file(data() / "jre" / "bin" / "java"));
        EXPECT_TRUE(fs::is_regular_file(data() / "ui" / "assets" / "app.js"));
    }

    std::vector<Component> good_;
    std::map<std::string, std::string> home_before_;
    std::string launcher_before_;
    std::string state_before_;
};

// "..\0" was ".." for every system call: the home directory was removed.
// "\0" alone removed the data directory with the launcher and the state.
TEST_F(HostileReleaseE2E, ControlCharacterInADestinationRemovesNothing) {
    install_good_release();
    const std::string zip = build_zip({{.name = "planted.txt", .data = "planted"}});
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"..\0"s, "..\\u0000"},
        {"\0"s, "\\u0000"},
        {"ui\0/x"s, "ui\\u0000/x"},
    };
    for (const auto& [destination, shown] : cases) {
        SCOPED_TRACE(shown);
        const std::string err =
            run_release({publish_bytes("nul", "1", "nul.zip", zip, "archive", destination)});
        EXPECT_EQ(err, "ERROR: Update failed: Failed to install nul: Invalid destination \"" +
                           shown + "\": it must not contain control characters\n");
        expect_nothing_outside_changed();
        EXPECT_EQ(read_file(data() / "state.json"), state_before_);
        EXPECT_FALSE(fs::exists(home() / "planted.txt"));
        EXPECT_FALSE(fs::exists(data() / "planted.txt"));
    }
}

// A tar.gz at "x" held links to the user's folder and to one of the user's
// files; later components wrote, removed and planted files through them.
TEST_F(HostileReleaseE2E, LinksLeftByAnEarlierArchiveLeadNowhere) {
    const fs::path tree = work() / "links";
    fs::create_directories(tree);
    fs::create_directory_symlink(home() / "documents", tree / "l");
    fs::create_symlink(home() / ".profile", tree / "f");
    install_good_release({publish_tree("links", "1", tree, "links.tar.gz", "x")});
    ASSERT_TRUE(fs::is_symlink(data() / "x" / "l"));

    const std::string zip = build_zip({{.name = "letter.txt", .data = "planted"}});
    struct Case {
        Component through;
        std::string error;
    } cases[] = {
        {publish_bytes("through", "1", "through.zip", zip, "archive", "x/l/deep"),
         "Invalid destination \"x/l/deep\": passes through a symbolic link"},
        {publish_bytes("through", "2", "through2.zip", zip, "archive", "x/l/new"),
         "Invalid destination \"x/l/new\": passes through a symbolic link"},
        {publish_bytes("through", "3", "letter.txt", "planted", "file", "x/l/letter.txt"),
         "Invalid destination \"x/l/letter.txt\": passes through a symbolic link"},
    };
    // A file at the link "x/f" replaces the link; the user's file stays.
    const Component plant = publish_bytes("plant", "1", "plant.txt", "planted", "file", "x/f");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string err = run_release({plant, c.through});
        EXPECT_EQ(err, "ERROR: Update failed: Failed to install through: " + c.error + "\n");
        expect_nothing_outside_changed();
        EXPECT_FALSE(fs::is_symlink(data() / "x" / "f"));
        EXPECT_EQ(read_file(data() / "x" / "f"), "planted");
        std::vector<Component> recorded = good_;
        recorded.push_back(plant);
        EXPECT_EQ(read_file(data() / "state.json"), expected_state(recorded));
    }
}

// 40 records on one stream (a few KB unpacking to far more), and an archive
// that claims more than the disk holds: refused before the old version goes.
TEST_F(HostileReleaseE2E, ZipBombsAreRefusedAndTheOldVersionStays) {
    install_good_release();
    const std::map<std::string, std::string> ui_before = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(data() / "ui")) {
            if (e.is_regular_file()) {
                files[e.path().string()] = read_file(e.path());
            }
        }
        return files;
    }();
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {zel::testing::overlapping_zip(40),
         "Cannot read ZIP: invalid Zip archive: Overlapping entries\n"},
        {build_zip({{.name = "a", .data = "a", .size = 1ull << 61},
                    {.name = "b", .data = "b", .size = 1ull << 61}},
                   zel::testing::ZipOptions{.zip64 = true}),
         "Not enough disk space to unpack into " + (data() / "ui").string() + ": 4.0 EiB needed, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        good_.back() = publish_bytes("ui", "2.0.0", "ui-bomb.zip", c.bytes, "archive", "ui");
        const std::string err = run_release({});
        EXPECT_TRUE(
            err.starts_with("ERROR: Update failed: Failed to install Interface: " + c.error))
            << err;
        expect_nothing_outside_changed();
        EXPECT_EQ(read_file(data() / "state.json"), state_before_);
        for (const auto& [path, content] : ui_before) {
            EXPECT_EQ(read_file(path), content) << path;
        }
    }
}

}  // namespace
}  // namespace zel::e2e
