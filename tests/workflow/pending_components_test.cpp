// Which components a run installs: the manifest's digests against the ones
// "state.json" recorded, and whether what was recorded is still on disk.
#include "workflow/pending_components.h"

#include <gtest/gtest.h>

#include <cstdint>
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
using zel::testing::TempDir;

// The update base URL of these tests' releases.
const std::string BASE_URL = "http://127.0.0.1:8080/updates";

// Every entry has the relative URL "files/<id>", which pending_components resolves against
// BASE_URL, and a full download of 10 bytes, the size the delta limit is measured against.
ComponentManifest component(const std::string& id, const std::string& version,
                            const std::string& sha256, const std::string& destination,
                            std::vector<DeltaManifest> deltas = {}) {
    return ComponentManifest{id, version,   "files/" + id, sha256,
                             10, "archive", destination,   std::move(deltas)};
}

// The default size of 3 bytes is 30 % of the helper's 10-byte full download, well under the 60 %
// limit, so such a delta is used whenever its digest matches.
DeltaManifest delta_from(const std::string& from, std::uint64_t size = 3) {
    return DeltaManifest{from, "deltas/from-" + from, "d-" + from, size};
}

// An installation recorded with what it provided.
ComponentState providing(const std::string& version, const std::string& sha256,
                         std::vector<std::string> provides) {
    // States written as two-element braces leave the provides list unset; the tests treat those as
    // installations recorded before provides were kept, checked only by their destination.
    return ComponentState{version, sha256, std::move(provides)};
}

// Components are placed under this build's config::PLATFORM_KEY, the only platform entry
// pending_components reads; the release version is irrelevant here.
VersionManifest release_of(std::vector<ComponentManifest> components) {
    VersionManifest manifest;
    manifest.version = "1.0.0";
    manifest.platforms[std::string(config::PLATFORM_KEY)].components = std::move(components);
    return manifest;
}

// A data directory of its own, so "on disk" means below this test's data directory.
class PendingComponentsTest : public ::testing::Test {
  protected:
    // Paths given to put are relative to the data directory, and each file written holds "x".
    fs::path data() const { return home_.path() / config::DATA_DIR_NAME; }
    void put(const std::string& below_data) { zel::testing::write_file(data() / below_data, "x"); }

    // Each test gets its own temporary home, so nothing on disk carries over between tests.
    TempDir home_;
};

TEST_F(PendingComponentsTest, DecidesByRecordedDigestAndWhatIsOnDisk) {
    // A pending component reduced to what the cases compare: its id, plus the delta's URL when a
    // delta is used; no URL means a full download.
    struct Pending {
        std::string id;
        std::optional<std::string> delta_url;
        bool operator==(const Pending&) const = default;
    };
    // Kept relative so it can stand both as a file to put below data() and as a provided path,
    // whatever the platform's executable path is.
    const std::string app_executable =
        config::app_executable_path(data()).lexically_relative(data());
    struct Case {
        const char* what;
        std::vector<ComponentManifest> release;
        std::map<std::string, ComponentState> recorded;
        std::vector<std::string> on_disk;  // files below the data directory
        std::vector<Pending> pending;
    };
    // What the table pins down: the digest alone decides, never the version; a delta is used only
    // from the recorded digest and at no more than 60 % of the full 10 bytes, so 6 is used, 7 and
    // UINT64_MAX are not; recorded provides must each exist; without provides only the destination
    // must; records missing from the manifest are ignored; output keeps manifest order, duplicates
    // included.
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
         {{"jre", providing("17", "d1", {"jre/bin/java"})}},
         {"jre/release"},
         {{"jre", {}}}},
        {"installed, application executable gone",
         {component("app", "1", "a1", "app")},
         {{"app", providing("1", "a1", {app_executable})}},
         {"app/README"},
         {{"app", {}}}},
        {"launch target never provided (runtime below a folder of its own): no repair",
         {component("jre", "17", "d1", "jre")},
         {{"jre", providing("17", "d1", {})}},
         {"jre/jdk-17.0.9+9-jre/bin/java"},
         {}},
        {"installed before provides were kept, launch target absent: no repair",
         {component("jre", "17", "d1", "jre")},
         {{"jre", {"17", "d1"}}},
         {"jre/jdk-17.0.9+9-jre/bin/java"},
         {}},
        {"installed before provides were kept, destination gone",
         {component("jre", "17", "d1", "jre")},
         {{"jre", {"17", "d1"}}},
         {"java/electron-backend.jar"},
         {{"jre", {}}}},
        {"provided file component gone",
         {component("backend", "1", "b1", "java/electron-backend.jar")},
         {{"backend", providing("1", "b1", {"java/electron-backend.jar"})}},
         {"java/other.jar"},
         {{"backend", {}}}},
        {"delta over 60 % of the full download is not used",
         {component("jre", "18", "d2", "jre", {delta_from("d1", 7)})},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {{"jre", {}}}},
        {"delta of exactly 60 % is used",
         {component("jre", "18", "d2", "jre", {delta_from("d1", 6)})},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {{"jre", "deltas/from-d1"}}},
        {"a delta too large is passed over for a fitting one",
         {component("jre", "18", "d2", "jre",
                    {delta_from("d1", 7), DeltaManifest{"d1", "small", "s", 1}})},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {{"jre", "small"}}},
        {"a delta claiming a size near 2^64 is not used",
         {component("jre", "18", "d2", "jre", {delta_from("d1", UINT64_MAX)})},
         {{"jre", {"17", "d1"}}},
         {"jre/bin/java"},
         {{"jre", {}}}},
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
    // Each case starts from an empty data directory, then writes just its own files, so files from
    // earlier cases cannot satisfy a check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Called with an error_code so a data directory that does not exist yet, as in the first
        // case, does not throw.
        fs::remove_all(data(), ec);
        for (const auto& file : c.on_disk)
            put(file);
        LocalState state;
        state.components = c.recorded;

        std::vector<Pending> got;
        // Only the id and delta URL are copied, so the comparison ignores every other field of the
        // result.
        for (const PendingComponent& p :
             pending_components(release_of(c.release), state, data(), BASE_URL)) {
            got.push_back({p.component.id,
                           p.delta ? std::optional<std::string>(p.delta->url) : std::nullopt});
        }
        EXPECT_EQ(got, c.pending);
    }
}

// No manifest, and a manifest with no entry for this build's platform, both give an empty list
// rather than an error.
TEST_F(PendingComponentsTest, NothingWithoutAManifestOrWithoutThisPlatform) {
    EXPECT_TRUE(pending_components(std::nullopt, LocalState{}, data(), BASE_URL).empty());

    VersionManifest other;
    other.platforms["linux-x64"].components = {component("jre", "17", "d1", "jre")};
    EXPECT_TRUE(pending_components(other, LocalState{}, data(), BASE_URL).empty());
}

// The relative URL "files/jre" is joined to BASE_URL with a slash, while an absolute URL on the
// entry is used unchanged.
TEST_F(PendingComponentsTest, CarriesTheWholeEntryAndItsResolvedUrl) {
    auto jre = component("jre", "17", "d1", "jre");
    auto ui = component("ui", "1", "u1", "ui");
    ui.url = "https://cdn.example/ui.zip";
    const auto pending = pending_components(release_of({jre, ui}), LocalState{}, data(), BASE_URL);
    ASSERT_EQ(pending.size(), 2u);
    // The whole manifest entry is carried, not only its id.
    EXPECT_EQ(pending[0].component, jre);
    EXPECT_EQ(pending[0].download_url, "http://127.0.0.1:8080/updates/files/jre");
    EXPECT_EQ(pending[1].component, ui);
    EXPECT_EQ(pending[1].download_url, "https://cdn.example/ui.zip");
}

// The destination "jre" exists through jre/release, so the reinstall comes from the recorded
// "jre/bin/java" alone, and the log names that file's full path.
TEST_F(PendingComponentsTest, LogsWhichRecordedPartIsMissing) {
    zel::testing::LogCapture log("zel_launcher");
    put("jre/release");
    LocalState state;
    state.components["jre"] = providing("17", "d1", {"jre/bin/java"});
    ASSERT_EQ(pending_components(release_of({component("jre", "17", "d1", "jre")}), state, data(),
                                 BASE_URL)
                  .size(),
              1u);
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{"info zel_launcher: Installing jre again: " +
                                       (data() / "jre/bin/java").string() + " is missing"});
}

// The delta's 658 bytes against the full 10 exceed 60 %, so the component is pending without a
// delta and the rejection is logged with both sizes.
TEST_F(PendingComponentsTest, LogsADeltaTooLargeToUse) {
    zel::testing::LogCapture log("zel_launcher");
    put("jre/bin/java");
    LocalState state;
    state.components["jre"] = {"17", "d1"};
    auto pending = pending_components(
        release_of({component("jre", "18", "d2", "jre", {delta_from("d1", 658)})}), state, data(),
        BASE_URL);
    ASSERT_EQ(pending.size(), 1u);
    // No delta means the full download is used.
    EXPECT_FALSE(pending[0].delta);
    EXPECT_EQ(log.entries(), std::vector<std::string>{
                                 "info zel_launcher: Not using the delta of jre: 658 bytes is "
                                 "over 60 % of the full download of 10 bytes"});
}

// Regression: a runtime packed below a folder of its own never has
// "jre/bin/java", so every start found it missing and installed it again.
// An installation recorded before "provides" was kept gets what it has now,
// once; what it lacks is then never repaired, what it has still is.
TEST_F(PendingComponentsTest, InstallationsRecordedWithoutProvidesGetWhatIsThereNow) {
    const std::string app_executable =
        config::app_executable_path(data()).lexically_relative(data());
    // The runtime's java sits below a folder of its own, so "jre/bin/java" is absent while the
    // destination "jre" is present.
    put("jre/jdk-17.0.9+9-jre/bin/java");
    put(app_executable);
    put("java/electron-backend.jar");
    const auto release =
        release_of({component("jre", "17", "j1", "jre"), component("app", "1", "a1", "app"),
                    component("backend", "1", "b1", "java/electron-backend.jar"),
                    component("ui", "2", "u2", "ui"), component("gone", "1", "g1", "gone")});
    LocalState state;
    state.components["jre"] = {"17", "j1"};
    state.components["app"] = {"1", "a1"};
    // Only records without a provides list are filled in; a list already kept, even an empty one,
    // stays as it is.
    state.components["backend"] = providing("1", "b1", {});  // known already: left as it is
    state.components["ui"] = {"1", "u1"};                    // another version: installed anew
    state.components["gone"] = {"1", "g1"};                  // destination gone: repaired

    // Returns true because at least one record was filled in.
    ASSERT_TRUE(record_provided_launch_targets(release, state, data()));
    // jre's digest matches and its destination exists, but its launch target is absent, so it gets
    // an empty list and will not be repaired for lacking it.
    EXPECT_EQ(state.components["jre"], providing("17", "j1", {}));
    // The application executable was present, so it is recorded and from now on checked.
    EXPECT_EQ(state.components["app"], providing("1", "a1", {app_executable}));
    EXPECT_EQ(state.components["backend"], providing("1", "b1", {}));
    // ui's recorded digest u1 differs from the manifest's u2, so its record is left without
    // provides.
    EXPECT_EQ(state.components["ui"], (ComponentState{"1", "u1"}));
    // gone's destination does not exist, so nothing is recorded for it and it stays to be
    // repaired.
    EXPECT_EQ(state.components["gone"], (ComponentState{"1", "g1"}));
    // A second call finds nothing left to fill in and returns false.
    EXPECT_FALSE(record_provided_launch_targets(release, state, data())) << "once only";

    std::vector<std::string> pending;
    for (const auto& p : pending_components(release, state, data(), BASE_URL))
        pending.push_back(p.component.id);
    // Only the component with the changed digest and the one whose destination is gone are
    // installed, in manifest order; jre is not reinstalled.
    EXPECT_EQ(pending, (std::vector<std::string>{"ui", "gone"}));

    // What was there when it was recorded is repaired when it goes.
    fs::remove(config::app_executable_path(data()));
    // components[1] is the app entry; with its recorded executable removed, the missing part is
    // reported as that file's full path.
    EXPECT_EQ(missing_installed_part(release.platforms.begin()->second.components[1],
                                     state.components["app"], data()),
              config::app_executable_path(data()));
    // Without a manifest nothing is filled in, and the call returns false.
    EXPECT_FALSE(record_provided_launch_targets(std::nullopt, state, data()));
}

// The fault: downloads of two pending components that share a file name lost
// one of them. Each gets a name of its own, compared as a case-insensitive
// volume compares names; the first keeps the usual one (so a download cut off
// resumes) and every name keeps its ending, from which the archive's kind is read.
TEST_F(PendingComponentsTest, DownloadsThatShareANameGetNamesOfTheirOwn) {
    using Entry = std::pair<std::string, std::string>;  // id, URL
    // An empty expected name means the component keeps the usual download name.
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> names;  // "" for the usual one
    };
    // Names clash when equal ignoring case; a later clashing download gets "N~" before its usual
    // name, N counting from 2, and an N whose name is another entry's usual one is skipped, so the
    // second "ui" goes to "3~ui.zip" because "2~ui" already owns "2~ui.zip".
    const Case cases[] = {
        {"distinct names stay",
         {{"jre", "jre.tar.gz"}, {"jre", "ui.tgz"}, {"ui", "ui.zip"}},
         {"", "", ""}},
        {"an id and extension that make another's name",
         {{"jre", "a/jre.tar.gz"}, {"jre.tar", "b/runtime.gz"}},
         {"", "2~jre.tar.gz"}},
        {"the same id twice, then thrice",
         {{"jre", "a.tar.gz"}, {"ui", "ui.zip"}, {"jre", "b.tar.gz"}, {"jre", "c.tar.gz"}},
         {"", "", "2~jre.tar.gz", "3~jre.tar.gz"}},
        {"\".TAR.GZ\" is not \".tar.gz\"", {{"JRE", "a.tar.gz"}, {"jre", "b.TAR.GZ"}}, {"", ""}},
        {"names that differ in case only, same extension",
         {{"JRE", "a.tar.gz"}, {"jre", "b.tar.gz"}},
         {"", "2~jre.tar.gz"}},
        {"a new name is never another's usual one",
         {{"ui", "a.zip"}, {"ui", "b.zip"}, {"2~ui", "c.zip"}},
         {"", "3~ui.zip", ""}},
    };
    for (const Case& c : cases) {
        std::vector<ComponentManifest> components;
        for (const auto& [id, url] : c.entries) {
            // Digests and destinations built from the URL differ per entry, and nothing is
            // recorded, so every entry is pending and only the names can collide.
            components.push_back(component(id, "1", "d-" + url, id + "-" + url));
            components.back().url = url;
        }
        const auto pending =
            pending_components(release_of(components), LocalState{}, data(), BASE_URL);
        std::vector<std::string> names;
        for (const auto& p : pending)
            names.push_back(p.download_name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

}  // namespace
}  // namespace zel
