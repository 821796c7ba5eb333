// zel-publish: what it writes, what it keeps, and what it refuses.
#include "publish.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

#include "common/sha256.h"
#include "common/utf8.h"
#include "installer/component_install.h"
#include "platform/platform.h"
#include "signing.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "verify.h"
#include "version_check/manifest.h"
#include "version_check/signature.h"

namespace zel::publish {
namespace {

using testing::noise;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Archives the launcher can install, as small as they come: the application's
// holds the executable the launcher starts, the runtime's bin/java.
const std::string APP_EXECUTABLE =
    "KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client";
std::string app_zip(const std::string& tag) {
    return testing::build_zip({{.name = APP_EXECUTABLE, .data = "#!/bin/sh\n# " + tag + "\n"}});
}
std::string jre_tar_gz(const std::string& tag) {
    return testing::build_tar_gz({{.path = "bin/java", .data = "#!/bin/sh\n# " + tag + "\n"}});
}
std::string ui_zip(const std::string& tag) {
    return testing::build_zip({{.name = "index.html", .data = tag}});
}

class PublishTest : public ::testing::Test {
  protected:
    fs::path out() const { return dir_ / "public"; }
    fs::path file(const std::string& name, const std::string& content) {
        write_file(dir_ / "release" / name, content);
        return dir_ / "release" / name;
    }
    Release release(std::vector<ComponentInput> components) {
        Release r;
        r.platform = "mac-x64";
        r.app_version = "1.0.0";
        r.components = std::move(components);
        return r;
    }
    // A launcher build of "mac-x64" trusting `keys`, distinct per `tag`.
    fs::path launcher(const std::string& tag, const std::vector<std::string>& keys = {}) {
        const fs::path path = dir_ / "release" / ("zel_launcher-" + tag);
        testing::write_launcher_build(path, tag, keys);
        return path;
    }
    version_check::VersionManifest manifest() const {
        auto parsed = version_check::parse_version_manifest(read_file(out() / "version.json"));
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
        return parsed.value_or(version_check::VersionManifest{});
    }
    TempDir dir_;
};

TEST_F(PublishTest, WritesFilesAndManifestsTheLauncherReads) {
    const std::string jre = jre_tar_gz("17");
    Release r = release({
        {"jre", "17.0.9", "archive", "jre", file("JRE.TAR.GZ", jre)},
        {"backend", "1.0.0", "file", "java/electron-backend.jar", file("backend.jar", "jar bytes")},
        {"app", "1.0.0", "archive", "app", file("app.zip", app_zip("1"))},
    });
    const fs::path built = launcher("launcher bytes");
    r.launcher = LauncherInput{built};
    r.launcher_version = "2026.0.8";
    auto outcome = publish(r, out());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->warnings.empty()) << outcome->warnings.front();

    auto m = manifest();
    EXPECT_EQ(m.version, "1.0.0");
    const auto& list = m.platforms.at("mac-x64").components;
    ASSERT_EQ(list.size(), 3u);
    const std::string jre_sha = sha256_hex(jre);
    EXPECT_EQ(list[0],
              (version_check::ComponentManifest{
                  "jre",
                  "17.0.9",
                  "files/mac-x64/" + jre_sha.substr(0, 16) + "/jre.tar.gz",
                  jre_sha,
                  jre.size(),
                  "archive",
                  "jre",
                  {},
                  version_check::BlockList{version_check::PUBLISHED_BLOCK_SIZE, {jre_sha}}}));
    EXPECT_EQ(list[1].url.substr(list[1].url.size() - 12), "/backend.jar");
    for (const auto& c : list) {
        EXPECT_EQ(sha256_hex(read_file(out() / c.url)), c.sha256) << c.url;
    }
    auto launcher =
        version_check::parse_launcher_manifest(read_file(out() / "launcher-version.json"));
    ASSERT_TRUE(launcher.has_value()) << launcher.error();
    const auto& entry = launcher->platforms.at("mac-x64");
    EXPECT_EQ(read_file(out() / entry.url), read_file(built));
    EXPECT_EQ(entry.sha256, sha256_hex(read_file(built)));
    EXPECT_EQ(entry.size, read_file(built).size());
}

TEST_F(PublishTest, RepublishingOneComponentChangesOnlyItsEntry) {
    ASSERT_TRUE(
        publish(release({
                    {"jre", "17", "archive", "jre", file("jre.tgz", jre_tar_gz("one"))},
                    {"backend", "1", "file", "java/electron-backend.jar", file("b.jar", "two")},
                    {"app", "1", "archive", "app", file("app.zip", app_zip("three"))},
                }),
                out()));
    auto before = manifest();
    Release again;
    again.platform = "mac-x64";
    again.components = {
        {"backend", "2", "file", "java/electron-backend.jar", file("b2.jar", "two, fixed")}};
    ASSERT_TRUE(publish(again, out()));
    auto after = manifest();
    EXPECT_EQ(after.version, "1.0.0") << "kept when not given";
    const auto& old_list = before.platforms.at("mac-x64").components;
    const auto& new_list = after.platforms.at("mac-x64").components;
    ASSERT_EQ(new_list.size(), 3u);
    EXPECT_EQ(new_list[0], old_list[0]);
    EXPECT_EQ(new_list[2], old_list[2]);
    EXPECT_EQ(new_list[1].version, "2");
    EXPECT_EQ(new_list[1].sha256, sha256_hex("two, fixed"));
    EXPECT_TRUE(fs::exists(out() / old_list[1].url)) << "earlier files stay for clients mid-update";
}

TEST_F(PublishTest, OtherPlatformsAreKept) {
    write_file(out() / "version.json", R"({"version": "0.9", "platforms": {
        "win-x64": {"components": [{"id": "w", "version": "1", "url": "w.zip", "sha256": "aa",
                                    "size": 2, "type": "archive", "destination": "w"}]}}})");
    write_file(
        out() / "launcher-version.json",
        R"({"version": "1", "platforms": {"win-x64": {"url": "l.exe", "sha256": "bb", "size": 3}}})");
    Release r = release({{"app", "1", "archive", "app", file("app.zip", app_zip("1"))}});
    r.launcher = LauncherInput{launcher("exe")};
    ASSERT_TRUE(publish(r, out()));
    auto m = manifest();
    ASSERT_EQ(m.platforms.count("win-x64"), 1u);
    EXPECT_EQ(m.platforms.at("win-x64").components.at(0).url, "w.zip");
    EXPECT_EQ(m.platforms.at("mac-x64").components.size(), 1u);
    auto launcher =
        version_check::parse_launcher_manifest(read_file(out() / "launcher-version.json"));
    ASSERT_TRUE(launcher.has_value());
    EXPECT_EQ(launcher->platforms.at("win-x64").url, "l.exe");
    EXPECT_EQ(launcher->version, "1") << "kept when not given";
    EXPECT_EQ(launcher->platforms.count("mac-x64"), 1u);
}

TEST_F(PublishTest, RefusesWhatTheLauncherWouldRefuseAndWritesNothing) {
    const fs::path ok = file("ok.zip", "zip");
    struct Case {
        const char* what;
        std::vector<ComponentInput> components;
        std::string error;
    };
    const Case cases[] = {
        {"escaping destination",
         {{"app", "1", "archive", "../outside", ok}},
         "must not contain a \"..\" step"},
        {"absolute destination", {{"app", "1", "archive", "/etc", ok}}, "must be relative"},
        {"the data directory itself",
         {{"app", "1", "archive", ".", ok}},
         "names the data directory itself"},
        {"id with a slash",
         {{"a/b", "1", "archive", "app", ok}},
         "component id \"a/b\" is not usable"},
        {"id of dots", {{"..", "1", "archive", "app", ok}}, "component id \"..\" is not usable"},
        {"empty id", {{"", "1", "archive", "app", ok}}, "component id \"\" is not usable"},
        {"duplicate ids",
         {{"app", "1", "archive", "app", ok}, {"app", "2", "archive", "app2", ok}},
         "component id \"app\" is given twice"},
        {"archive of an unknown kind",
         {{"jre", "1", "archive", "jre", file("jre.tar.bz2", "x")}},
         "an archive must be a .zip, .tgz or .tar.gz file, not \"jre.tar.bz2\""},
        {"type in capitals",
         {{"app", "1", "Archive", "app", ok}},
         "type must be \"archive\" or \"file\""},
        {"missing file",
         {{"app", "1", "archive", "app", dir_ / "nope.zip"}},
         "is not a regular file"},
        {"no version", {{"app", "", "archive", "app", ok}}, "has no version"},
    };
    for (const auto& c : cases) {
        auto result = publish(release(c.components), out());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_NE(result.error().find(c.error), std::string::npos)
            << c.what << ": " << result.error();
        EXPECT_FALSE(fs::exists(out() / "version.json")) << c.what;
        EXPECT_FALSE(fs::exists(out() / "files")) << c.what;
    }
    Release no_version = release({{"app", "1", "archive", "app", ok}});
    no_version.app_version.reset();
    auto result = publish(no_version, out());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "--app-version is needed for the first release in a directory");

    write_file(out() / "version.json", "{ broken");
    auto broken = publish(release({{"app", "1", "archive", "app", ok}}), out());
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().find("cannot be read"), std::string::npos) << broken.error();
    EXPECT_EQ(read_file(out() / "version.json"), "{ broken");
}

// "--platform ../.." wrote outside the output directory and put ".." into the
// published URLs; text that is not UTF-8 made the tool abort after it had
// already copied files.
TEST_F(PublishTest, RefusesBadPlatformAndTextThatIsNotUtf8AndWritesNothing) {
    const fs::path ok = file("ok.zip", "zip");
    const fs::path built = launcher("launcher");
    struct Case {
        const char* what;
        std::function<void(Release&)> change;
        std::string error;
    };
    const std::string bad = "1.0\xff";
    const Case cases[] = {
        {"platform of dots", [](Release& r) { r.platform = "../.."; },
         "--platform \"../..\" is not usable"},
        {"platform with a slash", [](Release& r) { r.platform = "mac/x64"; },
         "--platform \"mac/x64\" is not usable"},
        {"platform with a control character", [](Release& r) { r.platform = "mac\n"; },
         "is not usable"},
        {"app version", [&](Release& r) { r.app_version = bad; },
         "--app-version is not valid UTF-8"},
        {"release notes", [&](Release& r) { r.release_notes = "caf\xc3"; },
         "--release-notes is not valid UTF-8"},
        {"release date", [&](Release& r) { r.release_date = bad; },
         "--release-date is not valid UTF-8"},
        {"launcher version", [&](Release& r) { r.launcher_version = bad; },
         "--launcher-version is not valid UTF-8"},
        {"component version", [&](Release& r) { r.components[0].version = bad; },
         "component \"app\": version= is not valid UTF-8"},
        {"component destination", [&](Release& r) { r.components[0].destination = "app\xfe"; },
         "component \"app\": destination= is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        Release r = release({{"app", "1", "archive", "app", ok}});
        r.launcher = LauncherInput{built};
        r.launcher_version = "2026.0.8";
        c.change(r);
        auto result = publish(r, out());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_NE(result.error().find(c.error), std::string::npos)
            << c.what << ": " << result.error();
        EXPECT_FALSE(fs::exists(out())) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "files")) << c.what;
    }
}

TEST_F(PublishTest, WarnsWhenLaunchTargetsWouldBeMissing) {
    auto outcome =
        publish(release({{"ui", "1", "archive", "ui", file("ui.zip", ui_zip("z"))}}), out());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_EQ(outcome->warnings.size(), 3u);
    EXPECT_NE(outcome->warnings[0].find("\"app\""), std::string::npos);
    EXPECT_NE(outcome->warnings[1].find("jre/bin/java"), std::string::npos);
    EXPECT_NE(outcome->warnings[2].find("java/electron-backend.jar"), std::string::npos);
}

const fs::path TEST_KEY =
    fs::path(ZEL_SOURCE_DIR) / "tests" / "fixtures" / "signing" / "test_key_1.pem";
// Its public key, as a launcher build that trusts it carries it.
std::string public_key_of(const fs::path& private_key) {
    fs::path pub = private_key;
    pub.replace_extension(".pub");
    std::string text = read_file(pub);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}
const std::string TEST_PUB = public_key_of(TEST_KEY);

TEST_F(PublishTest, SignsBothManifestsOverTheirExactBytes) {
    Release r = release({{"app", "1.0.0", "archive", "app", file("app.zip", app_zip("1"))}});
    r.launcher = LauncherInput{launcher("launcher bytes", {TEST_PUB})};
    r.launcher_version = "2026.0.8";
    r.signing_key = TEST_KEY;
    r.valid_days = 30;
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto outcome = publish(r, out());
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto key = SigningKey::load(TEST_KEY);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(outcome->published.back().rfind("signatures (key " + key->public_key_base64(), 0), 0u)
        << outcome->published.back();

    std::optional<std::string> published;
    for (const char* name : {"version.json", "launcher-version.json"}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(out() / name);
        const std::string signature = read_file(out() / (std::string(name) + ".sig"));
        EXPECT_EQ(signature.size(), 89u) << "one line: 88 base64 characters and a newline";
        EXPECT_TRUE(version_check::verify_signature(text, signature,
                                                    std::vector{key->public_key_base64()}));
        auto doc = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(std::next(doc.begin()).key(), "published") << "right after \"version\"";
        auto from = version_check::parse_rfc3339(doc.at("published").get<std::string>());
        auto to = version_check::parse_rfc3339(doc.at("expires").get<std::string>());
        ASSERT_TRUE(from && to);
        EXPECT_TRUE(*from >= before && *from <= after);
        EXPECT_EQ(*to - *from, std::chrono::days{30});
        if (published) {
            EXPECT_EQ(doc.at("published"), *published) << "both carry the same time";
        }
        published = doc.at("published").get<std::string>();
    }
    // The launcher's own reader still takes the signed manifests.
    EXPECT_EQ(manifest().version, "1.0.0");
}

TEST_F(PublishTest, RefusesToSignALauncherVersionThatIsNotNumeric) {
    const std::string refused_versions[] = {"2026.0.9-beta", "v2026.0.9", "2026..9", "2026.0.", ""};
    for (const auto& version : refused_versions) {
        SCOPED_TRACE(version);
        Release r = release({{"app", "1.0.0", "archive", "app", file("app.zip", app_zip("1"))}});
        r.launcher = LauncherInput{launcher("launcher bytes", {TEST_PUB})};
        r.launcher_version = version;
        r.signing_key = TEST_KEY;
        auto refused = publish(r, out());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  "launcher version \"" + version +
                      "\" cannot be signed: launchers with keys take only versions of "
                      "dot-separated numbers, such as 2026.0.8");
        EXPECT_FALSE(fs::exists(out())) << "nothing written";
    }

    // Unsigned, any text is published as before: keyless launchers do not compare it.
    Release r = release({{"app", "1.0.0", "archive", "app", file("app.zip", app_zip("1"))}});
    r.launcher = LauncherInput{launcher("launcher bytes")};
    r.launcher_version = "2026.0.9-beta";
    ASSERT_TRUE(publish(r, out()).has_value());
    // Signing that directory again is refused as long as it offers that version.
    Release resign;
    resign.platform = "mac-x64";
    resign.signing_key = TEST_KEY;
    auto refused = publish(resign, out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(fs::exists(out() / "launcher-version.json.sig"));
    resign.launcher = LauncherInput{launcher("signed launcher", {TEST_PUB})};
    resign.launcher_version = "2026.0.9";
    auto taken = publish(resign, out());
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_TRUE(fs::exists(out() / "launcher-version.json.sig"));
}

TEST_F(PublishTest, SignedDirectoryIsRefusedWithoutKeyAndResignedWithOne) {
    Release r = release({{"app", "1", "archive", "app", file("app.zip", app_zip("one"))}});
    r.signing_key = TEST_KEY;
    ASSERT_TRUE(publish(r, out()).has_value());
    const std::string signed_text = read_file(out() / "version.json");

    Release unsigned_release =
        release({{"app", "2", "archive", "app", file("app.zip", app_zip("two"))}});
    auto refused = publish(unsigned_release, out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("holds a signed release (version.json.sig): give "
                                   "--signing-key to publish into it"),
              std::string::npos)
        << refused.error();
    EXPECT_EQ(read_file(out() / "version.json"), signed_text) << "nothing written";

    // A key alone signs again what is there.
    Release resign;
    resign.platform = "mac-x64";
    resign.signing_key = TEST_KEY;
    auto resigned = publish(resign, out());
    ASSERT_TRUE(resigned.has_value()) << resigned.error();
    EXPECT_EQ(manifest().platforms.at("mac-x64").components.at(0).version, "1");
    auto key = SigningKey::load(TEST_KEY);
    EXPECT_TRUE(version_check::verify_signature(read_file(out() / "version.json"),
                                                read_file(out() / "version.json.sig"),
                                                std::vector{key->public_key_base64()}));

    Release nothing;
    nothing.platform = "mac-x64";
    nothing.signing_key = TEST_KEY;
    auto empty = publish(nothing, dir_ / "empty");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "nothing to sign: the directory holds no manifest yet");

    nothing.signing_key = file("not-a-key.pem", "-----BEGIN PRIVATE KEY-----\n");
    auto bad_key = publish(nothing, out());
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_NE(bad_key.error().find("is not a PEM private key"), std::string::npos)
        << bad_key.error();
}

std::vector<testing::TarItem> app_tree(const std::string& script) {
    return {{.path = APP_EXECUTABLE, .data = script, .mode = 0755},
            {.path = "bin/", .type = '5', .mode = 0755},
            {.path = "bin/run", .data = script, .mode = 0755},
            {.path = "lib/core.bin", .data = noise(300000, 7)},
            {.path = "lib/link", .type = '2', .link = "core.bin"}};
}

TEST_F(PublishTest, PreviousReleasesGiveDeltasThatRebuildTheNewVersion) {
    const std::string backend_v1 = noise(200000, 1);
    std::string backend_v2 = backend_v1;
    backend_v2.replace(5000, 3, "new");
    ASSERT_TRUE(publish(
        release({
            {"app", "1", "archive", "app",
             file("v1/app.tar.gz", testing::build_tar_gz(app_tree("echo 1\n")))},
            {"backend", "1", "file", "java/electron-backend.jar",
             file("v1/backend.jar", backend_v1)},
            {"ui", "1", "archive", "ui",
             file("v1/ui.tar.gz", testing::build_tar_gz({{.path = "x", .data = noise(50000, 3)}}))},
        }),
        out()));
    const auto v1 = manifest().platforms.at("mac-x64").components;

    Release r = release({
        {"app", "2", "archive", "app",
         file("v2/app.tar.gz", testing::build_tar_gz(app_tree("echo 2\n")))},
        {"backend", "2", "file", "java/electron-backend.jar", file("v2/backend.jar", backend_v2)},
        {"ui", "2", "archive", "ui",
         file("v2/ui.tar.gz", testing::build_tar_gz({{.path = "x", .data = noise(50000, 4)}}))},
    });
    r.previous = out() / "files" / "mac-x64";
    auto outcome = publish(r, out());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto v2 = manifest().platforms.at("mac-x64").components;
    ASSERT_EQ(v2.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(v2[i].deltas.size(), 1u) << v2[i].id;
        const auto& d = v2[i].deltas[0];
        EXPECT_EQ(d.from, v1[i].sha256);
        EXPECT_EQ(sha256_hex(read_file(out() / d.url)), d.sha256);
        EXPECT_EQ(fs::file_size(out() / d.url), d.size);
        EXPECT_LT(d.size * 10, v2[i].size) << v2[i].id << ": a small change, a small delta";
    }
    EXPECT_TRUE(v2[2].deltas.empty()) << "all new content: over 60 % of the full size";
    EXPECT_NE(std::find_if(outcome->published.begin(), outcome->published.end(),
                           [](const std::string& l) { return l.starts_with("ui 2: no delta"); }),
              outcome->published.end());

    // What the launcher would do: v1 installed, the delta applied, v2 as installed fresh.
    ASSERT_TRUE(installer::install_archive(out() / v1[0].url, dir_ / "data", "app"));
    ASSERT_TRUE(installer::install_archive(out() / v2[0].url, dir_ / "fresh", "app"));
    auto applied = installer::install_delta_tree(out() / v2[0].deltas[0].url, dir_ / "data", "app");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(read_file(dir_ / "data" / "app" / "bin" / "run"), "echo 2\n");
    EXPECT_EQ(fs::read_symlink(dir_ / "data" / "app" / "lib" / "link"), "core.bin");
    ASSERT_TRUE(installer::install_file(out() / v1[1].url, dir_ / "data", "backend.jar"));
    applied =
        installer::install_delta_file(out() / v2[1].deltas[0].url, dir_ / "data", "backend.jar");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(read_file(dir_ / "data" / "backend.jar") == backend_v2);

    // Republishing another component keeps the deltas of the others.
    Release again;
    again.platform = "mac-x64";
    again.components = {
        {"ui", "3", "archive", "ui", file("v3/ui.tar.gz", testing::build_tar_gz({{.path = "y"}}))}};
    ASSERT_TRUE(publish(again, out()));
    const auto v3 = manifest().platforms.at("mac-x64").components;
    EXPECT_EQ(v3[0], v2[0]);
    EXPECT_EQ(v3[1], v2[1]);
}

// The digest of each PUBLISHED_BLOCK_SIZE block of `content`, cut
// independently of the publisher's reading.
version_check::BlockList blocks_of(const std::string& content) {
    version_check::BlockList list{version_check::PUBLISHED_BLOCK_SIZE, {}};
    for (std::size_t at = 0; at < content.size(); at += list.size)
        list.sha256.push_back(sha256_hex(content.substr(at, list.size)));
    return list;
}

// Every component file and delta is listed block by block, the last block
// short or full; a block list, like the rest of the entry, describes the
// published bytes.
TEST_F(PublishTest, ListsTheDigestOfEveryBlockOfComponentsAndDeltas) {
    constexpr std::size_t MIB = version_check::PUBLISHED_BLOCK_SIZE;
    const std::string backend_v1 = noise(2 * MIB + MIB / 2 + 1, 1);
    std::string backend_v2 = backend_v1;
    backend_v2.replace(MIB + 10, 3, "new");
    const std::string runtime = jre_tar_gz("blocks");
    const std::string ui = testing::build_zip({{.name = "index.html", .data = noise(2 * MIB, 2)}});
    ASSERT_TRUE(publish(
        release({
            {"backend", "1", "file", "java/electron-backend.jar", file("v1/b.jar", backend_v1)},
            {"jre", "1", "archive", "jre", file("jre.tgz", runtime)},
            {"ui", "1", "archive", "ui", file("ui.zip", ui)},
        }),
        out()));
    const auto v1 = manifest().platforms.at("mac-x64").components;
    ASSERT_EQ(v1.size(), 3u);
    EXPECT_EQ(v1[0].blocks, blocks_of(backend_v1));
    EXPECT_EQ(v1[0].blocks->sha256.size(), 3u);
    EXPECT_EQ(v1[1].blocks, blocks_of(runtime));
    EXPECT_EQ(v1[2].blocks, blocks_of(read_file(out() / v1[2].url)));

    Release r = release(
        {{"backend", "2", "file", "java/electron-backend.jar", file("v2/b.jar", backend_v2)}});
    r.previous = out() / "files" / "mac-x64";
    ASSERT_TRUE(publish(r, out()));
    const auto v2 = manifest().platforms.at("mac-x64").components;
    EXPECT_EQ(v2[0].blocks, blocks_of(backend_v2));
    ASSERT_EQ(v2[0].deltas.size(), 1u);
    EXPECT_EQ(v2[0].deltas[0].blocks, blocks_of(read_file(out() / v2[0].deltas[0].url)));
    EXPECT_EQ(v2[1], v1[1]) << "an entry republished untouched keeps its list";
}

// Block lists never take the manifest near what installed launchers read:
// here another platform's entries already hold 60,000 of them, and the
// release goes out without any list (checked whole, as before), with a
// warning, rather than a manifest that half the limit would not hold.
TEST_F(PublishTest, BlockListsThatWouldTakeTheManifestNearTheLaunchersLimitsAreLeftOut) {
    constexpr std::uint64_t BLOCKS = 60'000;
    std::string digests;
    for (std::uint64_t i = 0; i < BLOCKS; ++i)
        digests += fmt::format("{}\"{}\"", i == 0 ? "" : ",", std::string(64, 'a'));
    write_file(out() / "version.json",
               fmt::format(R"({{"version": "0.9", "platforms": {{"win-x64": {{"components": [
        {{"id": "w", "version": "1", "url": "w.zip", "sha256": "aa", "size": {},
          "type": "archive", "destination": "w", "blocks": {{"size": {}, "sha256": [{}]}}}}]}}}}}})",
                           BLOCKS * version_check::PUBLISHED_BLOCK_SIZE,
                           version_check::PUBLISHED_BLOCK_SIZE, digests));
    ASSERT_TRUE(manifest().platforms.at("win-x64").components.at(0).blocks.has_value());

    auto outcome =
        publish(release({{"app", "1", "archive", "app", file("app.zip", app_zip("1"))}}), out());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_FALSE(outcome->warnings.empty());
    EXPECT_EQ(outcome->warnings.front(),
              "version.json is published without block lists: with them it would be over "
              "4194304 bytes or 50000 JSON values, half of what installed launchers read; "
              "downloads are checked whole");
    const auto m = manifest();
    EXPECT_FALSE(m.platforms.at("win-x64").components.at(0).blocks.has_value());
    EXPECT_EQ(m.platforms.at("win-x64").components.at(0).url, "w.zip");
    ASSERT_EQ(m.platforms.at("mac-x64").components.size(), 1u);
    EXPECT_FALSE(m.platforms.at("mac-x64").components[0].blocks.has_value());
}

// Every file below `dir` with its content and mode: what "untouched" means.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string mode =
            std::to_string(static_cast<unsigned>(testing::mode_of(it->path())));
        files[fs::relative(it->path(), dir).string()] =
            it->is_regular_file() ? mode + ":" + read_file(it->path()) : mode;
    }
    return files;
}

// A release the launcher could not install or start is refused, whatever
// is wrong with it, and the published directory stays exactly as it was.
TEST_F(PublishTest, RefusesReleasesTheLauncherCannotUseAndLeavesTheDirectoryUntouched) {
    const fs::path jre = file("jre.tar.gz", jre_tar_gz("1"));
    const fs::path app = file("app.zip", app_zip("1"));
    const fs::path backend = file("backend.jar", "jar");
    ASSERT_TRUE(publish(release({{"jre", "1", "archive", "jre", jre},
                                 {"backend", "1", "file", "java/electron-backend.jar", backend},
                                 {"app", "1", "archive", "app", app}}),
                        out()));
    const auto before = snapshot(out());

    std::string truncated = jre_tar_gz(noise(100000, 5));
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* what;
        std::vector<ComponentInput> components;
        std::string error;
    };
    const Case cases[] = {
        {"ZIP of random bytes",
         {{"app", "2", "archive", "app", file("random.zip", noise(5000, 9))}},
         "cannot be installed: Cannot read ZIP: invalid Zip archive: Could not find EOCD"},
        {"empty file as a ZIP",
         {{"ui", "2", "archive", "ui", file("empty.zip", "")}},
         "Could not find EOCD"},
        {"ZIP without entries",
         {{"ui", "2", "archive", "ui", file("none.zip", testing::build_zip({}))}},
         "holds no file"},
        {"truncated tar.gz",
         {{"jre", "2", "archive", "jre", file("cut.tar.gz", truncated)}},
         "cannot be installed: Cannot extract tar.gz: "},
        {"ZIP entry with a wrong CRC",
         {{"app", "2", "archive", "app",
           file("crc.zip", testing::build_zip({{.name = APP_EXECUTABLE, .data = "x", .crc = 7}}))}},
         "Invalid checksum"},
        {"application ZIP with an extra top-level folder",
         {{"app", "2", "archive", "app",
           file("stage.zip",
                testing::build_zip({{.name = "appstage/" + APP_EXECUTABLE, .data = "#!"}}))}},
         "has no \"" + APP_EXECUTABLE + "\", the executable the launcher starts (app/" +
             APP_EXECUTABLE + "): all its entries lie in the extra top-level folder \"appstage\""},
        {"application ZIP without the executable",
         {{"app", "2", "archive", "app", file("other.zip", ui_zip("x"))}},
         "has no \"" + APP_EXECUTABLE + "\""},
        {"application bundle as its own destination without the executable",
         {{"app", "2", "archive", "app/KESTRALVINE ZEL Client.app", file("b.zip", ui_zip("x"))}},
         "has no \"Contents/MacOS/KESTRALVINE ZEL Client\""},
        {"file component at the runtime's destination",
         {{"extra", "1", "file", "jre", backend}},
         "destination \"jre\" is the same place as \"jre\" of component \"jre\""},
        {"the same destination in capitals",
         {{"extra", "1", "file", "JRE", backend}},
         "destination \"JRE\" is the same place as \"jre\" of component \"jre\""},
        {"a file inside the runtime",
         {{"extra", "1", "file", "jre/bin/java", backend}},
         "destination \"jre/bin/java\" lies inside \"jre\" of component \"jre\""},
        {"a second file at the backend jar",
         {{"extra", "1", "file", "./java//electron-backend.jar", backend}},
         "is the same place as \"java/electron-backend.jar\" of component \"backend\""},
        {"the backend jar spelt with a KELVIN SIGN, the same name on a macOS volume",
         {{"extra", "1", "file", "java/electron-bac\u212Aend.jar", backend}},
         "is the same place as \"java/electron-backend.jar\" of component \"backend\""},
        {"an archive containing another destination",
         {{"java", "1", "archive", "java", file("java.zip", ui_zip("x"))}},
         "destination \"java\" contains \"java/electron-backend.jar\" of component \"backend\""},
        {"missing input file",
         {{"ui", "1", "archive", "ui", dir_ / "nowhere" / "ui.zip"}},
         "is not a regular file: it does not exist"},
    };
    for (const auto& c : cases) {
        Release r = release(c.components);
        r.app_version = "2";
        auto result = publish(r, out());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_NE(result.error().find(c.error), std::string::npos)
            << c.what << ": " << result.error();
        EXPECT_EQ(snapshot(out()), before) << c.what;
    }

    const std::pair<const char*, std::function<void(Release&)>> options[] = {
        {"--previous of a folder that does not exist",
         [&](Release& r) { r.previous = dir_ / "no-such-folder"; }},
        {"a public key given as the private key",
         [&](Release& r) {
             r.signing_key = fs::path(ZEL_SOURCE_DIR) / "tests/fixtures/signing/test_key_1.pub";
         }},
    };
    const std::string option_errors[] = {
        "no-such-folder: the directory does not exist",
        "test_key_1.pub holds a public key; --signing-key takes the private key file",
    };
    for (std::size_t i = 0; i < std::size(options); ++i) {
        Release r = release({{"app", "2", "archive", "app", file("app2.zip", app_zip("2"))}});
        options[i].second(r);
        auto result = publish(r, out());
        ASSERT_FALSE(result.has_value()) << options[i].first;
        EXPECT_NE(result.error().find(option_errors[i]), std::string::npos)
            << options[i].first << ": " << result.error();
        EXPECT_EQ(snapshot(out()), before) << options[i].first;
    }
}

// What the launcher can live with, but what is most likely a packaging
// mistake, is published with a warning naming it.
TEST_F(PublishTest, WarnsAboutARuntimeOrBackendWhereTheApplicationDoesNotLook) {
    const fs::path app = file("app.zip", app_zip("1"));
    const fs::path backend = file("backend.jar", "jar");
    struct Case {
        const char* what;
        ComponentInput component;
        std::string warning;
    };
    const Case cases[] = {
        {"runtime without bin/java",
         {"jre", "1", "archive", "jre",
          file("jre1.tar.gz", testing::build_tar_gz({{.path = "lib/modules", .data = "m"}}))},
         "component \"jre\": " + display_path(dir_ / "release" / "jre1.tar.gz") +
             " has no \"bin/java\", the Java runtime the application is pointed at (jre/bin/java)"},
        {"runtime in an extra top-level folder",
         {"jre", "1", "archive", "jre",
          file("jre2.tar.gz",
               testing::build_tar_gz({{.path = "jdk-17.0.9+9/bin/java", .data = "j"}}))},
         "all its entries lie in the extra top-level folder \"jdk-17.0.9+9\""},
        {"backend jar elsewhere",
         {"backend", "1", "file", "java/backend.jar", backend},
         "component \"backend\": installs a jar at \"java/backend.jar\", but the application is "
         "pointed at \"java/electron-backend.jar\""},
        {"backend folder without the jar",
         {"backend", "1", "archive", "java", file("java.zip", ui_zip("x"))},
         "has no \"electron-backend.jar\", the backend jar the application is pointed at"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        auto outcome =
            publish(release({c.component, {"app", "1", "archive", "app", app}}), fresh / "public");
        ASSERT_TRUE(outcome.has_value()) << c.what << ": " << outcome.error();
        EXPECT_NE(std::find_if(
                      outcome->warnings.begin(), outcome->warnings.end(),
                      [&](const std::string& w) { return w.find(c.warning) != std::string::npos; }),
                  outcome->warnings.end())
            << c.what << ": " << ::testing::PrintToString(outcome->warnings);
        EXPECT_TRUE(fs::exists(fresh / "public" / "version.json")) << c.what;
    }
}

// A 0600 source became a 0600 published file, which nginx's workers could
// not read while the manifest naming it was served.
TEST_F(PublishTest, PublishedFilesAreReadableByEveryoneWhateverTheSourceMode) {
    const fs::path app = file("app.zip", app_zip("1"));
    const fs::path built = launcher("launcher");
    fs::permissions(app, fs::perms(0600));
    fs::permissions(built, fs::perms(0700));
    const mode_t old_umask = ::umask(077);
    Release r = release({{"app", "1", "archive", "app", app}});
    r.launcher = LauncherInput{built};
    r.launcher_version = "2026.0.8";
    auto outcome = publish(r, out());
    ::umask(old_umask);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto m = manifest();
    const fs::path app_file = out() / m.platforms.at("mac-x64").components.at(0).url;
    EXPECT_EQ(testing::mode_of(app_file), fs::perms(0644));
    EXPECT_EQ(testing::mode_of(app_file.parent_path()), fs::perms(0755));
    EXPECT_EQ(testing::mode_of(out() / "files"), fs::perms(0755));
    EXPECT_EQ(testing::mode_of(out() / "version.json"), fs::perms(0644));
    auto launchers =
        version_check::parse_launcher_manifest(read_file(out() / "launcher-version.json"));
    ASSERT_TRUE(launchers.has_value());
    EXPECT_EQ(testing::mode_of(out() / launchers->platforms.at("mac-x64").url), fs::perms(0755));
}

const fs::path OTHER_KEY =
    fs::path(ZEL_SOURCE_DIR) / "tests" / "fixtures" / "signing" / "test_key_2.pem";

// Re-signing with another key made every installed launcher refuse the
// release and silently stop updating.
TEST_F(PublishTest, SigningWithAnotherKeyIsRefusedUnlessRotating) {
    Release r = release({{"app", "1", "archive", "app", file("app.zip", app_zip("1"))}});
    r.signing_key = TEST_KEY;
    ASSERT_TRUE(publish(r, out()).has_value());
    const auto before = snapshot(out());
    const auto first = SigningKey::load(TEST_KEY);
    const auto second = SigningKey::load(OTHER_KEY);
    ASSERT_TRUE(first && second);

    Release resign;
    resign.platform = "mac-x64";
    resign.signing_key = OTHER_KEY;
    auto refused = publish(resign, out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("is signed by the key " + first->public_key_base64() +
                                   " (version.json.sig), not by the key " +
                                   second->public_key_base64() + " given"),
              std::string::npos)
        << refused.error();
    EXPECT_NE(refused.error().find("--rotate-key"), std::string::npos);
    EXPECT_EQ(snapshot(out()), before);

    // Without the record of the key, the old one is "another key".
    fs::remove(out() / "signing-key.pub");
    refused = publish(resign, out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("is signed by another key"), std::string::npos)
        << refused.error();

    resign.rotate_key = true;
    auto rotated = publish(resign, out());
    ASSERT_TRUE(rotated.has_value()) << rotated.error();
    EXPECT_TRUE(version_check::verify_signature(read_file(out() / "version.json"),
                                                read_file(out() / "version.json.sig"),
                                                std::vector{second->public_key_base64()}));
    EXPECT_EQ(read_file(out() / "signing-key.pub"), second->public_key_base64() + "\n");
    resign.rotate_key = false;
    EXPECT_TRUE(publish(resign, out()).has_value()) << "the new key is the directory's now";
}

TEST_F(PublishTest, VerifyCatchesWhatALauncherWithTheKeyWouldRefuse) {
    const auto key = SigningKey::load(TEST_KEY);
    const auto other = SigningKey::load(OTHER_KEY);
    ASSERT_TRUE(key && other);
    const std::vector<std::string> keys{key->public_key_base64()};
    // An application with a large part that stays, so that it gets a delta.
    const auto app_of = [](const std::string& tag) {
        return testing::build_zip(
            {{.name = APP_EXECUTABLE, .data = "#!/bin/sh\n# " + tag + "\n"},
             {.name = "KESTRALVINE ZEL Client.app/Contents/lib.bin", .data = noise(200000, 1)}});
    };
    Release r = release({{"app", "1", "archive", "app", file("v1/app.zip", app_of("1"))},
                         {"ui", "1", "archive", "ui", file("v1/ui.zip", ui_zip("1"))}});
    r.launcher = LauncherInput{launcher("launcher", keys)};
    r.launcher_version = "2026.0.8";
    r.signing_key = TEST_KEY;
    r.valid_days = 30;
    ASSERT_TRUE(publish(r, out()));
    Release v2 = release({{"app", "2", "archive", "app", file("v2/app.zip", app_of("2"))}});
    v2.signing_key = TEST_KEY;
    v2.valid_days = 30;
    v2.previous = out() / "files";
    ASSERT_TRUE(publish(v2, out()));
    const auto m = manifest();
    const auto& list = m.platforms.at("mac-x64").components;
    ASSERT_EQ(list.at(0).deltas.size(), 1u);

    auto good = verify(out(), keys, "mac-x64");
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_TRUE(good->problems.empty()) << ::testing::PrintToString(good->problems);
    EXPECT_NE(good->lines.at(0).find("version.json: signature good"), std::string::npos);
    EXPECT_NE(good->lines.at(0).find("(in 29 days)"), std::string::npos) << good->lines.at(0);
    EXPECT_EQ(good->lines.back(), "4 files checked") << "app, its delta, ui, the launcher";

    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> keys;
        std::string problem;
    };
    const fs::path ui = out() / list.at(1).url;
    const std::string delta_url = list.at(0).deltas.at(0).url;
    const Case cases[] = {
        {"wrong key",
         [] {},
         {other->public_key_base64()},
         "bad signature in version.json.sig: it does not match"},
        {"expired release",
         [&] {
             std::string text = read_file(out() / "launcher-version.json");
             auto doc = nlohmann::ordered_json::parse(text);
             doc["expires"] = "2020-01-01T00:00:00Z";
             text = doc.dump(2) + "\n";
             write_file(out() / "launcher-version.json", text);
             write_file(out() / "launcher-version.json.sig", key->sign(text) + "\n");
         },
         keys, "launcher-version.json expired at 2020-01-01T00:00:00Z"},
        {"missing file", [&] { fs::remove(ui); }, keys, list.at(1).url + " is missing"},
        {"missing delta", [&] { fs::remove(out() / delta_url); }, keys, delta_url + " is missing"},
        {"unreadable file", [&] { fs::permissions(ui, fs::perms(0600)); }, keys,
         list.at(1).url + " is not readable by others"},
        {"unsearchable folder", [&] { fs::permissions(ui.parent_path(), fs::perms(0700)); }, keys,
         "is not readable by others"},
        {"changed file", [&] { write_file(ui, "changed"); }, keys,
         list.at(1).url + " does not match its entry: 7 bytes"},
        {"missing signature", [&] { fs::remove(out() / "version.json.sig"); }, keys,
         "version.json.sig is missing"},
    };
    for (const auto& c : cases) {
        TempDir copy;
        fs::copy(out(), copy / "public", fs::copy_options::recursive);
        c.change();
        auto report = verify(out(), c.keys, "mac-x64");
        ASSERT_TRUE(report.has_value()) << c.what;
        ASSERT_FALSE(report->problems.empty()) << c.what;
        EXPECT_NE(report->problems.front().find(c.problem), std::string::npos)
            << c.what << ": " << report->problems.front();
        // Put the good release back for the next case.
        fs::permissions(ui.parent_path(), fs::perms(0755));
        fs::remove_all(out());
        fs::copy(copy / "public", out(), fs::copy_options::recursive);
        fs::permissions(ui, fs::perms(0644));
    }
    EXPECT_FALSE(verify(dir_ / "nowhere", keys, "mac-x64").has_value());
}

TEST_F(PublishTest, PreviousSaysWhatItFoundAndTakesTgzAndTarGzAsOneKind) {
    ASSERT_TRUE(publish(
        release({{"jre", "1", "archive", "jre", file("v1/jre.tgz", jre_tar_gz(noise(100000, 1)))}}),
        out()));
    std::string v2 = noise(100000, 1);
    v2[500] ^= 1;
    Release r = release({{"jre", "2", "archive", "jre", file("v2/jre.tar.gz", jre_tar_gz(v2))},
                         {"ui", "1", "archive", "ui", file("ui.zip", ui_zip("1"))}});
    r.previous = out() / "files";
    auto outcome = publish(r, out());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto list = manifest().platforms.at("mac-x64").components;
    EXPECT_EQ(list.at(0).deltas.size(), 1u) << "jre.tgz before, jre.tar.gz now";
    EXPECT_NE(std::find(outcome->published.begin(), outcome->published.end(),
                        "ui 1: no earlier version of ui found"),
              outcome->published.end())
        << ::testing::PrintToString(outcome->published);
}

// A missing component file was reported only after the other archives had
// been unpacked: every file is looked at before any work.
TEST_F(PublishTest, MissingFileIsReportedBeforeAnyArchiveIsUnpacked) {
    Release r = release({{"app", "1", "archive", "app", file("random.zip", noise(5000, 9))},
                         {"ui", "1", "archive", "ui", dir_ / "nowhere" / "ui.zip"}});
    auto refused = publish(r, out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "component \"ui\": " + (dir_ / "nowhere" / "ui.zip").string() +
                                   " is not a regular file: it does not exist")
        << "not the broken archive's error, which needs unpacking";
    EXPECT_FALSE(fs::exists(out()));
}

// JDK downloads are packed with a top-level folder; strip=1 publishes them
// without it, repacked, and the digest is of the published file.
TEST_F(PublishTest, StripPublishesTheArchiveWithoutItsTopLevelFolder) {
    const std::string top = "jdk-17.0.15+6-jre/";
    struct Case {
        const char* name;
        std::string bytes;
        std::string published_name;
    };
    const Case cases[] = {
        {"tar.gz with a link",
         testing::build_tar_gz({{.path = top + "bin/java", .data = "#!/bin/sh\n", .mode = 0755},
                                {.path = top + "lib/modules", .data = "modules"},
                                {.path = top + "lib/alias", .type = '2', .link = "modules"}}),
         "jdk.tar.gz"},
        {"zip",
         testing::build_zip({{.name = top + "bin/java", .data = "#!/bin/sh\n"},
                             {.name = top + "lib/modules", .data = "modules"}}),
         "jdk.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        ComponentInput jre{"jre", "17.0.15", "archive", "jre", file(c.published_name, c.bytes)};
        jre.strip = true;
        auto outcome = publish(release({jre}), fresh / "public");
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        for (const auto& w : outcome->warnings)
            EXPECT_EQ(w.find("jre/bin/java"), std::string::npos) << w;
        auto m =
            version_check::parse_version_manifest(read_file(fresh / "public" / "version.json"));
        ASSERT_TRUE(m.has_value());
        const auto& entry = m->platforms.at("mac-x64").components.at(0);
        const fs::path published = fresh / "public" / entry.url;
        EXPECT_EQ(sha256_hex(read_file(published)), entry.sha256);
        EXPECT_NE(entry.sha256, sha256_hex(c.bytes));
        ASSERT_TRUE(installer::install_archive(published, fresh.path(), "jre"));
        EXPECT_EQ(read_file(fresh / "jre" / "bin" / "java"), "#!/bin/sh\n");
        EXPECT_EQ(read_file(fresh / "jre" / "lib" / "modules"), "modules");
        EXPECT_FALSE(fs::exists(fresh / "jre" / "jdk-17.0.15+6-jre"));
    }

    ComponentInput two{"jre", "1", "archive", "jre",
                       file("two.zip", testing::build_zip({{.name = "a/bin/java", .data = "x"},
                                                           {.name = "b/x", .data = "y"}}))};
    two.strip = true;
    auto refused = publish(release({two}), out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("strip=1: the archive holds more than one top-level entry "
                                   "(\"a\" and \"b\")"),
              std::string::npos)
        << refused.error();
    ComponentInput single{"backend", "1", "file", "java/electron-backend.jar", file("b.jar", "j")};
    single.strip = true;
    refused = publish(release({single}), out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "component \"backend\": strip=1 is for archives only");
    EXPECT_FALSE(fs::exists(out()));
}

// What "mac-x64" runs: a universal binary whose x86-64 slice carries the key.
TEST_F(PublishTest, LauncherOfThePlatformsKindIsTakenWithTheKeysItCarries) {
    using executable::Arch;
    using executable::Container;
    const std::string record =
        "zel-update-keys:" + TEST_PUB + ";release-floor:2026-01-01T00:00:00Z;";
    const fs::path universal = dir_ / "release" / "universal";
    write_file(universal, testing::tiny_executable({Container::MachO, Arch::X86_64}, record, true));
    fs::permissions(universal, fs::perms(0755));
    const fs::path arm = dir_ / "release" / "arm";
    testing::write_launcher_build(arm, "arm", {TEST_PUB}, "2026-01-01T00:00:00Z",
                                  {Container::MachO, Arch::Arm64});
    const fs::path elf = dir_ / "release" / "elf";
    testing::write_launcher_build(elf, "elf", {TEST_PUB}, "2026-01-01T00:00:00Z",
                                  {Container::Elf, Arch::X86_64});
    struct Case {
        const char* name;
        fs::path launcher;
        std::string platform;
        bool this_build;
        std::string error;  // empty: published
    };
    const Case cases[] = {
        {"universal with an x86-64 slice", universal, "mac-x64", false, ""},
        {"Mach-O arm64", arm, "mac-x64", false,
         "is Mach-O arm64, but platform \"mac-x64\" runs Mach-O x86-64"},
        {"ELF", elf, "mac-x64", false, "is ELF x86-64, but platform \"mac-x64\" runs"},
        {"Mach-O arm64 for mac-arm64", arm, "mac-arm64", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        Release r = release({});
        r.app_version.reset();
        r.platform = c.platform;
        r.launcher = LauncherInput{c.launcher};
        r.launcher_version = "2026.0.8";
        r.signing_key = TEST_KEY;
        r.launcher_of_this_build = c.this_build;
        auto outcome = publish(r, fresh / "public");
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
        }
    }
}

// A typo in a destination got only the generic warning.
TEST_F(PublishTest, DestinationTypoIsNamedInTheWarning) {
    auto outcome =
        publish(release({{"app", "1", "archive", "app", file("app.zip", app_zip("1"))},
                         {"jre", "1", "archive", "jer", file("jre.tar.gz", jre_tar_gz("1"))}}),
                out());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_NE(std::find(outcome->warnings.begin(), outcome->warnings.end(),
                        "no component installs under \"jre\": the application is pointed at "
                        "jre/bin/java (component \"jre\" installs under \"jer\": a typo?)"),
              outcome->warnings.end())
        << ::testing::PrintToString(outcome->warnings);
}

TEST(PublishKeygenTest, WritesAPrivateKeyOnceAndPrintsItsPublicKey) {
    TempDir dir;
    const fs::path file = dir / "release-key.pem";
    auto public_key = generate_signing_key(file);
    ASSERT_TRUE(public_key.has_value()) << public_key.error();
    EXPECT_EQ(public_key->size(), 44u) << "base64 of 32 raw bytes";
    EXPECT_EQ(testing::mode_of(file), fs::perms(0600));
    EXPECT_EQ(read_file(file).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    auto key = SigningKey::load(file);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->public_key_base64(), *public_key);
    const std::string bytes = "manifest bytes";
    EXPECT_TRUE(version_check::verify_signature(bytes, key->sign(bytes), std::vector{*public_key}));

    const std::string kept = read_file(file);
    auto again = generate_signing_key(file);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("already exists; a key is never overwritten"), std::string::npos);
    EXPECT_EQ(read_file(file), kept);
}

TEST(PublishCommandLineTest, ParsesAndRefuses) {
    std::vector<std::string> args = {
        "--app-version", "1.2.3", "--component",
        "id=backend,version=1,type=file,destination=java/electron-backend.jar,file=/tmp/a,b.jar",
        "out"};
    auto parsed = parse_command_line(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->out, "out");
    EXPECT_EQ(parsed->release.platform, "mac-x64");
    ASSERT_EQ(parsed->release.components.size(), 1u);
    EXPECT_EQ(parsed->release.components[0].file, "/tmp/a,b.jar") << "file= takes the rest";

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"out", "more"}, "give exactly one OUTPUT_DIR"},
        {{"--bogus", "x", "out"}, "unknown option --bogus"},
        {{"out", "--app-version"}, "--app-version needs a value"},
        {{"--component", "id=a,version=1,type=file,file=x", "out"}, "\"destination=\" is missing"},
        {{"--component", "id=a,id=b,version=1,type=file,destination=d,file=x", "out"},
         "\"id\" is given twice"},
        {{"--component", "id=a,color=red,version=1,type=file,destination=d,file=x", "out"},
         "only id, version"},
        {{"--valid-days", "30", "out"}, "--valid-days needs --signing-key"},
        {{"--signing-key", "k.pem", "--valid-days", "0", "out"}, "from 1 to 36500"},
        {{"--signing-key", "k.pem", "--valid-days", "7d", "out"}, "from 1 to 36500"},
        // Deltas are made by default now; --delta-depth no longer needs --previous.
        {{"--no-deltas", "--delta-depth", "2", "out"}, "--no-deltas turns deltas off"},
        {{"--no-deltas", "--previous", "p", "out"}, "--no-deltas turns deltas off"},
        {{"--allow-older-release", "out"}, "--allow-older-release needs --signing-key"},
        {{"--component", "id=a,version=1,type=archive,destination=d,strip=2,file=x", "out"},
         "strip= takes 1"},
        {{"keys-of"}, "keys-of takes exactly one LAUNCHER"},
        {{"--previous", "p", "--delta-depth", "-1", "out"}, "from 0 to 16"},
        {{"keygen"}, "keygen takes exactly one FILE"},
        {{"keygen", "a.pem", "b.pem"}, "keygen takes exactly one FILE"},
    };
    for (const auto& [arguments, error] : refused) {
        auto result = parse_command_line(arguments);
        ASSERT_FALSE(result.has_value()) << error;
        EXPECT_NE(result.error().find(error), std::string::npos) << result.error();
    }
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"--help"})->command, Command::Help);

    // "id=x, version=1" said "version=" is missing: spaces after the commas are taken.
    auto spaced = parse_command_line(std::vector<std::string>{
        "--component", "id=jre, version=17, type=archive, destination=jre, strip=1, file=j.tgz",
        "out"});
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    const auto& jre = spaced->release.components.at(0);
    EXPECT_EQ(jre.version, "17");
    EXPECT_EQ(jre.destination, "jre");
    EXPECT_TRUE(jre.strip);
    EXPECT_EQ(jre.file, "j.tgz");

    auto signing = parse_command_line(
        std::vector<std::string>{"--signing-key", "k.pem", "--valid-days", "90", "out"});
    ASSERT_TRUE(signing.has_value()) << signing.error();
    EXPECT_EQ(signing->release.signing_key, fs::path("k.pem"));
    EXPECT_EQ(signing->release.valid_days, 90);
    auto keygen = parse_command_line(std::vector<std::string>{"keygen", "k.pem"});
    ASSERT_TRUE(keygen.has_value()) << keygen.error();
    EXPECT_EQ(keygen->command, Command::Keygen);
    EXPECT_EQ(keygen->out, "k.pem");
}

TEST(PublishCommandLineTest, TakesOptionEqualsValueAndSaysWhatIsMissing) {
    auto parsed = parse_command_line(std::vector<std::string>{
        "--app-version=1.2.3",
        "--component=id=ui,version=1,type=archive,destination=ui,file=u=1.zip",
        "--signing-key=k.pem", "--rotate-key", "out"});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->release.app_version, "1.2.3");
    ASSERT_EQ(parsed->release.components.size(), 1u);
    EXPECT_EQ(parsed->release.components[0].file, "u=1.zip");
    EXPECT_TRUE(parsed->release.rotate_key);
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"--version"})->command, Command::Version);

    auto verify = parse_command_line(std::vector<std::string>{
        "verify", "public", "--public-key", "AAAA", "--public-key=BBBB", "--platform=linux-x64"});
    ASSERT_TRUE(verify.has_value()) << verify.error();
    EXPECT_EQ(verify->command, Command::Verify);
    EXPECT_EQ(verify->out, "public");
    EXPECT_EQ(verify->public_keys, (std::vector<std::string>{"AAAA", "BBBB"}));
    EXPECT_EQ(verify->release.platform, "linux-x64");

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--app-version", "--component", "x", "out"}, "--app-version needs a value"},
        {{"--previous", "--signing-key", "k.pem", "out"}, "--previous needs a value"},
        {{"--app-version", "1", "--previous", "public/"},
         "give OUTPUT_DIR: the last argument, \"public/\", is the value of --previous"},
        {{"--color=red", "out"}, "unknown option --color"},
        {{"--rotate-key", "out"}, "--rotate-key needs --signing-key"},
        {{"verify", "public"}, "verify needs --public-key"},
        {{"verify", "--public-key", "AAAA"}, "verify takes exactly one DIR"},
        {{"verify", "public", "--public-key"}, "--public-key needs a value"},
    };
    for (const auto& [arguments, error] : refused) {
        auto result = parse_command_line(arguments);
        ASSERT_FALSE(result.has_value()) << error;
        EXPECT_NE(result.error().find(error), std::string::npos) << result.error();
    }
}

testing::ProcessResult run_publish(std::vector<std::string> args) {
    testing::ProcessOptions options;
    options.args = std::move(args);
    return testing::run_process(ZEL_PUBLISH_BINARY, options);
}

TEST(PublishBinaryTest, ExitStatusesAndStreams) {
    TempDir dir;
    auto help = run_publish({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: zel-publish"), std::string::npos);

    auto usage = run_publish({"--nope"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "zel-publish: error: unknown option --nope\nTry 'zel-publish --help'.\n");

    write_file(dir / "x.tar.bz2", "x");
    auto refused = run_publish(
        {"--app-version", "1", "--component",
         "id=jre,version=1,type=archive,destination=jre,file=" + (dir / "x.tar.bz2").string(),
         (dir / "out").string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("zel-publish: error: component \"jre\": an archive must be"),
              std::string::npos)
        << refused.err;

    auto version = run_publish({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("zel-publish ", 0), 0u) << version.out;
    auto unverified = run_publish({"verify", (dir / "out").string(), "--public-key", "AAAA"});
    EXPECT_EQ(unverified.exit_code, 1);
    EXPECT_NE(unverified.err.find("the directory does not exist"), std::string::npos)
        << unverified.err;

    auto keygen = run_publish({"keygen", (dir / "key.pem").string()});
    EXPECT_EQ(keygen.exit_code, 0) << keygen.err;
    EXPECT_EQ(keygen.err, "");
    auto key = SigningKey::load(dir / "key.pem");
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(keygen.out, key->public_key_base64() + "\n") << "the public key, one line";
    auto overwrite = run_publish({"keygen", (dir / "key.pem").string()});
    EXPECT_EQ(overwrite.exit_code, 1);
    EXPECT_EQ(overwrite.out, "");
}

}  // namespace
}  // namespace zel::publish
