// Which components a run installs: the manifest's digests against the ones
// "state.json" recorded, and whether what was recorded is still on disk.
#include "workflow/pending_components.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using config::ComponentState;
using config::LocalState;
using version_check::ComponentManifest;
using version_check::DeltaManifest;
using version_check::VersionManifest;
using zel::testing::ScopedEnv;
using zel::testing::TempDir;

ComponentManifest component(const std::string& id, const std::string& version,
                            const std::string& sha256, const std::string& destination,
                            std::vector<DeltaManifest> deltas = {}) {
    return ComponentManifest{id, version,   "files/" + id, sha256,
                             10, "archive", destination,   std::move(deltas)};
}

DeltaManifest delta_from(const std::string& from) {
    return DeltaManifest{from, "deltas/from-" + from, "d-" + from, 3};
}

VersionManifest release_of(std::vector<ComponentManifest> components) {
    VersionManifest manifest;
    manifest.version = "1.0.0";
    manifest.platforms[std::string(config::PLATFORM_KEY)].components = std::move(components);
    return manifest;
}

// A HOME of its own, so "on disk" means below this test's data directory.
class PendingComponentsTest : public ::testing::Test {
  protected:
    fs::path data() const { return home_.path() / config::DATA_DIR_NAME; }
    void put(const std::string& below_data) { zel::testing::write_file(data() / below_data, "x"); }

    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv url_env_{"ZEL_UPDATE_URL", "http://127.0.0.1:8080/updates"};
};

TEST_F(PendingComponentsTest, DecidesByRecordedDigestAndWhatIsOnDisk) {
    struct Pending {
        std::string id;
        std::optional<std::string> delta_url;
        bool operator==(const Pending&) const = default;
    };
    const std::string app_executable = config::app_executable_path()->lexically_relative(data());
    struct Case {
        const char* what;
        std::vector<ComponentManifest> release;
        std::map<std::string, ComponentState> recorded;
        std::vector<std::string> on_disk;  // files below the data directory
        std::vector<Pending> pending;
    };
    const Case cases[] = {
        {"new component", {component("jre", "17", "d1", "jre")}, {}, {}, {{"jre", {}}}},
        {"same digest installed and present",
         {component("jre", "17", "d1", "jre")},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {}},
        {"version changed, digest the same: only the digest counts",
         {component("jre", "18", "d1", "jre")},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {}},
        {"digest changed, version the same",
         {component("jre", "17", "d2", "jre")},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {{"jre", {}}}},
        {"digest changed, delta offered from the recorded digest",
         {component("jre", "18", "d2", "jre", {delta_from("d0"), delta_from("d1")})},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {{"jre", "deltas/from-d1"}}},
        {"digest changed, delta only from another digest",
         {component("jre", "18", "d2", "jre", {delta_from("d0")})},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {{"jre", {}}}},
        {"delta offered, nothing installed",
         {component("jre", "18", "d2", "jre", {delta_from("d1")})},
         {},
         {},
         {{"jre", {}}}},
        {"installed, destination gone",
         {component("jre", "17", "d1", "jre")},
         {{"jre", {"17", "d1"}}},
         {},
         {{"jre", {}}}},
        {"installed, launch target below the destination gone",
         {component("jre", "17", "d1", "jre")},
         {{"jre", {"17", "d1"}}},
         {"jre/release"},
         {{"jre", {}}}},
        {"installed, application executable gone",
         {component("app", "1", "a1", "app")},
         {{"app", {"1", "a1"}}},
         {"app/README"},
         {{"app", {}}}},
        {"installed application with its executable",
         {component("app", "1", "a1", "app")},
         {{"app", {"1", "a1"}}},
         {app_executable},
         {}},
        {"installed file component present",
         {component("backend", "1", "b1", "java/electron-backend.jar")},
         {{"backend", {"1", "b1"}}},
         {"java/electron-backend.jar"},
         {}},
        {"installed file component gone",
         {component("backend", "1", "b1", "java/electron-backend.jar")},
         {{"backend", {"1", "b1"}}},
         {"java/other.jar"},
         {{"backend", {}}}},
        {"launch targets outside the destination are not its to have",
         {component("extra", "1", "e1", "extra/big.bin")},
         {{"extra", {"1", "e1"}}},
         {"extra/big.bin"},
         {}},
        {"removed from the manifest: its record is left alone",
         {component("jre", "17", "d1", "jre")},
         {{"jre", {"17", "d1"}}, {"old", {"1", "o1"}}},
         {"jre/bin/java"},
         {}},
        {"recorded with a destination now refused: left for the installer to refuse",
         {component("evil", "1", "x1", "../outside")},
         {{"evil", {"1", "x1"}}},
         {},
         {}},
        {"manifest order, duplicates included",
         {component("ui", "1", "u1", "ui"), component("jre", "17", "d1", "jre"),
          component("ui", "2", "u2", "ui")},
         {},
         {},
         {{"ui", {}}, {"jre", {}}, {"ui", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(data(), ec);
        for (const auto& file : c.on_disk)
            put(file);
        LocalState state;
        state.components = c.recorded;

        std::vector<Pending> got;
        for (const PendingComponent& p : pending_components(release_of(c.release), state)) {
            got.push_back({p.component.id,
                           p.delta ? std::optional<std::string>(p.delta->url) : std::nullopt});
        }
        EXPECT_EQ(got, c.pending);
    }
}

TEST_F(PendingComponentsTest, NothingWithoutAManifestOrWithoutThisPlatform) {
    EXPECT_TRUE(pending_components(std::nullopt, LocalState{}).empty());

    VersionManifest other;
    other.platforms["linux-x64"].components = {component("jre", "17", "d1", "jre")};
    EXPECT_TRUE(pending_components(other, LocalState{}).empty());
}

TEST_F(PendingComponentsTest, CarriesTheWholeEntryAndItsResolvedUrl) {
    auto jre = component("jre", "17", "d1", "jre");
    auto ui = component("ui", "1", "u1", "ui");
    ui.url = "https://cdn.example/ui.zip";
    const auto pending = pending_components(release_of({jre, ui}), LocalState{});
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].component, jre);
    EXPECT_EQ(pending[0].download_url, "http://127.0.0.1:8080/updates/files/jre");
    EXPECT_EQ(pending[1].component, ui);
    EXPECT_EQ(pending[1].download_url, "https://cdn.example/ui.zip");
}

TEST_F(PendingComponentsTest, LogsWhichRecordedPartIsMissing) {
    zel::testing::LogCapture log("zel_launcher");
    put("jre/release");
    LocalState state;
    state.components["jre"] = {"17", "d1"};
    ASSERT_EQ(pending_components(release_of({component("jre", "17", "d1", "jre")}), state).size(),
              1u);
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{"info zel_launcher: Installing jre again: " +
                                       (data() / "jre/bin/java").string() + " is missing"});
}

}  // namespace
}  // namespace zel
