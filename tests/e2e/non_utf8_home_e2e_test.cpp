// A home directory whose path is not valid UTF-8 (Linux allows any bytes),
// against the real launcher: every kind of archive still unpacks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace zel::e2e {
namespace {

using testing::read_file;

// The kind of an archive was read from its whole path, which then counts as
// the empty text: the tar.gz runtime failed with "Unknown archive format".
TEST_F(LauncherE2E, NonUtf8HomeDirectoryInstallsEveryArchive) {
    const std::vector<Component> v1 = standard_components("v1");
    write_version_manifest(v1);
    const fs::path home = dir_ / "h\xe9me\xff";
    fs::create_directories(home);
    auto run = run_launcher({{"HOME", home.string()}});
    EXPECT_EQ(run.process.err, "");
    const fs::path data = home / ".kestralvine-zel-client";
    EXPECT_TRUE(fs::exists(data / "jre" / "bin" / "java"));  // tar.gz
    EXPECT_TRUE(fs::exists(data / "ui" / "index.html"));     // ZIP
    EXPECT_TRUE(fs::exists(data / "java" / "electron-backend.jar"));
    const std::string state = read_file(data / "state.json");
    for (const Component& c : v1) {
        EXPECT_NE(state.find(c.sha256), std::string::npos) << c.id;
    }
    // The stand-in application writes its record into HOME a moment later.
    const auto started = [&] {
        for (const auto& e : fs::directory_iterator(home)) {
            if (e.path().filename().string().starts_with("app-run-")) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 100 && !started(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(started()) << "the application did not start:\n"
                           << read_file(data / "launcher.log");
}

}  // namespace
}  // namespace zel::e2e
