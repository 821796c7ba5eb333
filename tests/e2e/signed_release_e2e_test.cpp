// Signed releases end to end: a launcher built with test keys, releases
// signed by the real zel-publish (in the past or the future through Debian's
// libfaketime), and the attacks a compromised server or a stale cache can
// play. Each attack must end with nothing downloaded and the installed
// application started as when the server is unreachable, the log naming why;
// and the genuine current release must still install after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/sha256.h"
#include "config/update_keys.h"
#include "e2e/e2e_fixture.h"
#include "e2e/encoded_serving.h"
#include "signing.h"
#include "version_check/signature.h"

namespace zel::e2e {
namespace {

using publish::SigningKey;
using testing::read_file;
using testing::write_file;
using Json = nlohmann::ordered_json;

const fs::path KEYS = fs::path(ZEL_SOURCE_DIR) / "tests" / "fixtures" / "signing";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

SigningKey load_key(const fs::path& file) {
    auto key = SigningKey::load(file);
    if (!key)
        throw std::runtime_error(key.error());
    return std::move(*key);
}

using version_check::format_rfc3339;
using version_check::parse_rfc3339;
using version_check::TimePoint;

// The release floor the keyed test launcher was built with.
TimePoint launcher_floor() {
    auto floor = parse_rfc3339(config::release_floor());
    if (!floor)
        throw std::runtime_error("the keyed test launcher has no release floor");
    return *floor;
}

TimePoint now_seconds() {
    using namespace std::chrono;
    return time_point_cast<seconds>(system_clock::now());
}

// Debian's libfaketime, which sets the clock zel-publish signs with.
std::optional<fs::path> libfaketime() {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
        for (const auto& found :
             {dir.path() / "faketime" / "libfaketime.so.1", dir.path() / "libfaketime.so.1"}) {
            if (fs::exists(found, ec))
                return found;
        }
    }
    return std::nullopt;
}

// The "published" of one manifest among the files kept of a release.
std::string published_of(const std::map<std::string, std::string>& files, const std::string& name) {
    return Json::parse(files.at(name)).at("published").get<std::string>();
}

std::string days_from_now(int days) {
    using namespace std::chrono;
    return version_check::format_rfc3339(time_point_cast<seconds>(system_clock::now()) +
                                         std::chrono::days{days});
}

// A manifest as zel-publish writes it, changed and signed again by `key`.
std::string resigned(const std::string& text, const std::function<void(Json&)>& change) {
    Json doc = Json::parse(text);
    change(doc);
    return doc.dump(2) + "\n";
}

class SignedReleaseE2E : public LauncherE2E {
  protected:
    void SetUp() override {
        LauncherE2E::SetUp();
        launcher_ = ZEL_TEST_KEYS_LAUNCHER_BINARY;
    }

    // The usual four components, the application tagged `tag`, and the
    // launcher itself, signed with the first test key.
    void publish_signed(const std::string& tag, const std::string& app_version,
                        const std::vector<std::string>& more = {}) {
        auto args = release_args(
            app_version, make_archive(make_app_tree(tag), "app-" + tag + ".zip"), "backend jar");
        args.insert(args.end(), {"--signing-key", (KEYS / "test_key_1.pem").string()});
        args.insert(args.end(), more.begin(), more.end());
        auto published = run_zel_publish(args);
        ASSERT_EQ(published.exit_code, 0) << published.err;
        ASSERT_TRUE(fs::exists(public_dir() / "version.json.sig"));
        ASSERT_TRUE(fs::exists(public_dir() / "launcher-version.json.sig"));
    }

    // The same through the real zel-publish whose clock reads `when`: a
    // genuinely signed release of another time. `launcher` is the build it offers.
    void publish_signed_at(TimePoint when, const std::string& tag, const std::string& app_version,
                           const fs::path& launcher) {
        auto faketime = libfaketime();
        ASSERT_TRUE(faketime.has_value()) << "libfaketime is missing: scripts/install-deps.sh";
        const fs::path keep = launcher_;
        launcher_ = launcher;
        auto args = release_args(
            app_version, make_archive(make_app_tree(tag), "app-" + tag + ".zip"), "backend jar");
        launcher_ = keep;
        args.insert(args.end(), {"--signing-key", (KEYS / "test_key_1.pem").string()});
        args.push_back(public_dir().string());
        std::string start = format_rfc3339(when);  // "2026-12-13T10:00:00Z"
        start[10] = ' ';
        start.pop_back();
        testing::ProcessOptions options;
        options.args = std::move(args);
        options.cwd = work();
        // In a sanitizer build the preloaded library comes before ASan's
        // runtime, which ASan refuses unless told that this is intended.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
        asan_options += "verify_asan_link_order=0";
        options.set_env = {{"LD_PRELOAD", faketime->string()},
                           {"FAKETIME", "@" + start},
                           {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                           {"TZ", "UTC"},
                           {"ASAN_OPTIONS", asan_options}};
        auto published = testing::run_process(ZEL_PUBLISH_BINARY, options);
        ASSERT_EQ(published.exit_code, 0) << published.err;
        auto stamp = parse_rfc3339(Json::parse(read_file(public_dir() / "version.json"))
                                       .at("published")
                                       .get<std::string>());
        ASSERT_TRUE(stamp.has_value());
        ASSERT_TRUE(std::chrono::abs(*stamp - when) < std::chrono::minutes(5))
            << "zel-publish signed with the faked clock: " << format_rfc3339(*stamp);
    }

    // Keeps what the server serves now, to play it again later.
    std::map<std::string, std::string> served_manifests() {
        std::map<std::string, std::string> files;
        for (const char* name : {"version.json", "version.json.sig", "launcher-version.json",
                                 "launcher-version.json.sig"})
            files[name] = read_file(public_dir() / name);
        return files;
    }
    void serve_again(const std::map<std::string, std::string>& files) {
        for (const auto& [name, text] : files)
            write_file(public_dir() / name, text);
    }
    // One manifest of `files` and its signature, the other left as served.
    void serve_one(const std::map<std::string, std::string>& files, const std::string& name) {
        write_file(public_dir() / name, files.at(name));
        write_file(public_dir() / (name + ".sig"), files.at(name + ".sig"));
    }

    struct TwoReleases {
        std::map<std::string, std::string> old, current;
    };
    // An older release (signed at the launcher's floor, so after it was
    // built) and the current one ("v2"), both as the server served them.
    TwoReleases old_and_current_release() {
        TwoReleases releases;
        publish_signed_at(launcher_floor(), "old", "1.0.0", launcher_);
        if (HasFatalFailure())
            return releases;
        releases.old = served_manifests();
        publish_signed("v2", "2.0.0");
        if (HasFatalFailure())
            return releases;
        releases.current = served_manifests();
        return releases;
    }

    // The genuine current release `tag` installs over whatever was refused.
    void genuine_release_installs(const std::string& tag, const std::string& app_version,
                                  std::size_t runs_before,
                                  const std::vector<std::string>& more = {}) {
        publish_signed(tag, app_version, more);
        if (HasFatalFailure())
            return;
        server_->clear_requests();
        auto run = run_launcher({}, installed_launcher());
        EXPECT_EQ(run.process.out + run.process.err, "") << run.log;
        EXPECT_FALSE(file_requests().empty()) << run.log;
        auto started = app_runs(runs_before + 1);
        ASSERT_EQ(started.size(), runs_before + 1) << run.log;
        EXPECT_EQ(app_env(started.back())["tag"], tag);
    }

    // Installs the release "v1" with a first start; returns its "published".
    std::string install_v1() {
        publish_signed("v1", "1.0.0");
        if (HasFatalFailure())
            return "";
        auto first = run_launcher();
        EXPECT_EQ(first.process.exit_code, 0);
        EXPECT_EQ(first.process.out + first.process.err, "") << first.log;
        EXPECT_EQ(app_runs(1).size(), 1u) << first.log;
        return Json::parse(read_file(public_dir() / "version.json")).at("published");
    }

    void serve(const std::string& name, const std::string& text,
               const std::optional<std::string>& signature) {
        write_file(public_dir() / name, text);
        fs::remove(public_dir() / (name + ".sig"));
        if (signature)
            write_file(public_dir() / (name + ".sig"), *signature);
    }
};

std::string flip_signature_byte(const std::string& signature_file) {
    std::string line = signature_file.substr(0, signature_file.find('\n'));
    auto raw = *base64_decode(line);
    raw[20] ^= 0x01;
    return base64_encode(raw) + "\n";
}

TEST_F(SignedReleaseE2E, EveryAttackOnVersionJsonStartsTheInstalledApplicationOffline) {
    const std::string v1_published = install_v1();
    if (HasFatalFailure())
        return;
    const std::string state = read_file(data() / "state.json");

    // A genuine newer release is on the server; each attack offers it
    // (or claims to) in a form the launcher must refuse.
    publish_signed("v2", "2.0.0");
    if (HasFatalFailure())
        return;
    const std::string good = read_file(public_dir() / "version.json");
    const std::string good_sig = read_file(public_dir() / "version.json.sig");
    const SigningKey first = load_key(KEYS / "test_key_1.pem");
    ASSERT_TRUE(publish::generate_signing_key(work() / "other.pem").has_value());
    const SigningKey other = load_key(work() / "other.pem");

    std::string flipped = good;
    flipped[flipped.find("\"2.0.0\"") + 5] ^= 0x01;  // "2.0.1"
    const std::string expired = resigned(good, [](Json& doc) {
        doc["published"] = days_from_now(-400);
        doc["expires"] = days_from_now(-35);
    });
    // Older than v1, yet not older than the launcher: the record refuses it.
    const TimePoint before_v1 = *parse_rfc3339(v1_published) - std::chrono::seconds(1);
    ASSERT_TRUE(before_v1 >= launcher_floor()) << "the test launcher was built just now";
    const std::string replayed = resigned(good, [&](Json& doc) {
        doc["published"] = format_rfc3339(before_v1);
        doc["expires"] = days_from_now(335);
    });
    const std::string undated = resigned(good, [](Json& doc) { doc.erase("published"); });
    const std::string bad_signature =
        "bad signature in version.json.sig: it does not match: the manifest was changed after "
        "signing, or signed by a key this launcher does not trust";

    struct Attack {
        const char* what;
        std::string manifest;
        std::optional<std::string> signature;
        std::string reason;  // the start of what follows "Failed to fetch version.json: "
    };
    const Attack attacks[] = {
        {"one flipped byte in the manifest", flipped, good_sig, bad_signature},
        {"one flipped byte in the signature", good, flip_signature_byte(good_sig), bad_signature},
        {"a signature by another key", good, other.sign(good) + "\n", bad_signature},
        {"no .sig", good, std::nullopt, "version.json.sig returned HTTP 404 Not Found"},
        {"an expired manifest", expired, first.sign(expired) + "\n",
         "version.json expired at " + Json::parse(expired).at("expires").get<std::string>() +
             " (this computer's clock says "},
        {"an older manifest replayed after a newer one was accepted", replayed,
         first.sign(replayed) + "\n",
         fmt::format("version.json was published at {}, before the one this installation "
                     "already accepted (published at {})",
                     Json::parse(replayed).at("published").get<std::string>(), v1_published)},
        {"a signed manifest without \"published\"", undated, first.sign(undated) + "\n",
         "signed version.json has no \"published\""},
    };
    std::size_t runs = 1;
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        serve("version.json", attack.manifest, attack.signature);
        server_->clear_requests();
        auto run = run_launcher({}, installed_launcher());
        EXPECT_EQ(run.process.exit_code, 0);
        EXPECT_EQ(run.process.out + run.process.err, "");
        EXPECT_EQ(file_requests(), std::vector<std::string>{}) << "nothing downloaded";
        EXPECT_TRUE(contains(run.log,
                             " WARN zel_launcher: Cannot fetch version.json: Failed to "
                             "fetch version.json: " +
                                 attack.reason))
            << run.log;
        auto started = app_runs(++runs);
        ASSERT_EQ(started.size(), runs) << run.log;
        EXPECT_EQ(app_env(started.back())["tag"], "v1") << "the installed application";
        EXPECT_EQ(read_file(data() / "state.json"), state);
    }

    // The genuine release still installs: the attacks were refused for what they were.
    serve("version.json", good, good_sig);
    server_->clear_requests();
    auto genuine = run_launcher({}, installed_launcher());
    EXPECT_EQ(genuine.process.out + genuine.process.err, "") << genuine.log;
    EXPECT_FALSE(file_requests().empty()) << genuine.log;
    auto started = app_runs(runs + 1);
    ASSERT_EQ(started.size(), runs + 1);
    EXPECT_EQ(app_env(started.back())["tag"], "v2");
}

TEST_F(SignedReleaseE2E, FirstStartWithoutSignatureNeedsTheServer) {
    publish_signed("v1", "1.0.0");
    if (HasFatalFailure())
        return;
    fs::remove(public_dir() / "version.json.sig");
    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
    EXPECT_EQ(file_requests(), std::vector<std::string>{});
    EXPECT_TRUE(contains(run.log,
                         "Cannot fetch version.json: Failed to fetch version.json: "
                         "version.json.sig returned HTTP 404 Not Found"))
        << run.log;
    EXPECT_EQ(app_runs(0, std::chrono::milliseconds(0)).size(), 0u);
}

TEST_F(SignedReleaseE2E, TamperedLauncherManifestNeverReplacesTheLauncher) {
    install_v1();
    if (HasFatalFailure())
        return;
    const std::string good = read_file(public_dir() / "launcher-version.json");
    const std::string good_sig = read_file(public_dir() / "launcher-version.json.sig");
    // Another launcher, as an attacker would offer it: it runs, and only its
    // digest tells it apart.
    const std::string launcher = read_file(launcher_);
    const std::string offered = launcher + std::string("\0offered by an attacker", 23);
    write_file(public_dir() / "launcher" / "offered" / "zel_launcher", offered);
    const std::string tampered = resigned(good, [&](Json& doc) {
        doc["platforms"]["mac-x64"] = Json{{"url", "launcher/offered/zel_launcher"},
                                           {"sha256", sha256_hex(offered)},
                                           {"size", offered.size()}};
    });
    ASSERT_TRUE(publish::generate_signing_key(work() / "other.pem").has_value());
    const SigningKey other = load_key(work() / "other.pem");
    const std::string bad_signature =
        "bad signature in launcher-version.json.sig: it does not match: the manifest was "
        "changed after signing, or signed by a key this launcher does not trust";

    struct Attack {
        const char* what;
        std::optional<std::string> signature;
        std::string reason;
    };
    const Attack attacks[] = {
        {"the genuine signature of the manifest before the change", good_sig, bad_signature},
        {"a signature by another key", other.sign(tampered) + "\n", bad_signature},
        {"no .sig", std::nullopt, "launcher-version.json.sig returned HTTP 404 Not Found"},
    };
    std::size_t runs = 1;
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        serve("launcher-version.json", tampered, attack.signature);
        server_->clear_requests();
        auto run = run_launcher({}, installed_launcher());
        EXPECT_EQ(run.process.out + run.process.err, "");
        EXPECT_TRUE(contains(run.log,
                             " WARN zel_launcher: Cannot check launcher updates: Failed "
                             "to fetch launcher-version.json: " +
                                 attack.reason))
            << run.log;
        for (const auto& path : server_->requested_paths())
            EXPECT_FALSE(path.starts_with("/launcher/")) << path;
        EXPECT_EQ(read_file(installed_launcher()), launcher) << "not replaced";
        EXPECT_EQ(app_runs(++runs).size(), runs) << run.log;
    }

    // The same offer, signed with the vendor's key, is taken: the launcher
    // would have replaced itself had the attacks been accepted.
    const SigningKey first = load_key(KEYS / "test_key_1.pem");
    serve("launcher-version.json", tampered, first.sign(tampered) + "\n");
    auto genuine = run_launcher({}, installed_launcher());
    EXPECT_EQ(genuine.process.out + genuine.process.err, "") << genuine.log;
    EXPECT_EQ(read_file(installed_launcher()), offered);
    EXPECT_EQ(app_runs(runs + 1).size(), runs + 1);
}

}  // namespace
}  // namespace zel::e2e

namespace zel::e2e {
namespace {

// The reproduction: a fresh installation of the keyed launcher, and a server
// holding an earlier release's genuinely signed launcher manifest that names
// a build without keys (same version), beside an unsigned version.json for
// the attacker's application. Installing that build would have let the
// unsigned manifest in.
TEST_F(SignedReleaseE2E, OldSignedLauncherManifestNamingAKeylessBuildIsRefusedOnFreshInstall) {
    const TimePoint signed_at = launcher_floor() - std::chrono::days(2);
    publish_signed_at(signed_at, "old", "1.0.0", launcher_);
    if (HasFatalFailure())
        return;
    // zel-publish now refuses a build without keys into a signed release, so
    // the earlier release that named one is signed here by hand.
    const std::string keyless = read_file(ZEL_LAUNCHER_BINARY);
    write_file(public_dir() / "launcher" / "keyless" / "zel_launcher", keyless);
    const std::string naming_keyless =
        resigned(read_file(public_dir() / "launcher-version.json"), [&](Json& doc) {
            doc["platforms"]["mac-x64"] = {{"url", "launcher/keyless/zel_launcher"},
                                           {"sha256", sha256_hex(keyless)},
                                           {"size", keyless.size()}};
        });
    write_file(public_dir() / "launcher-version.json", naming_keyless);
    write_file(public_dir() / "launcher-version.json.sig",
               load_key(KEYS / "test_key_1.pem").sign(naming_keyless) + "\n");
    const auto offered = Json::parse(read_file(public_dir() / "launcher-version.json"));
    ASSERT_EQ(offered.at("platforms").at("mac-x64").at("sha256"), sha256_hex(keyless));
    ASSERT_EQ(offered.at("version"), "2026.0.8");
    const std::string old_published = offered.at("published");
    // The attacker's application, offered by an unsigned version.json.
    write_version_manifest(standard_components("attacker"));
    fs::remove(public_dir() / "version.json.sig");

    const std::string keyed = read_file(launcher_);
    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
    EXPECT_TRUE(contains(
        run.log, fmt::format("WARN zel_launcher: Cannot check launcher updates: Failed to fetch "
                             "launcher-version.json: launcher-version.json was published at {}, "
                             "before this launcher was built ({}): an old release is being served",
                             old_published, format_rfc3339(launcher_floor()))))
        << run.log;
    EXPECT_TRUE(contains(run.log,
                         "Cannot fetch version.json: Failed to fetch version.json: "
                         "version.json.sig returned HTTP 404 Not Found"))
        << run.log;
    EXPECT_EQ(read_file(installed_launcher()), keyed) << "the keyed launcher stays";
    for (const auto& path : server_->requested_paths())
        EXPECT_FALSE(path.starts_with("/launcher/")) << path;
    EXPECT_EQ(file_requests(), std::vector<std::string>{}) << "nothing downloaded";
    EXPECT_EQ(app_runs(0, std::chrono::milliseconds(0)).size(), 0u);

    genuine_release_installs("v2", "2.0.0", 0);
    EXPECT_EQ(read_file(installed_launcher()), keyed);
}

TEST_F(SignedReleaseE2E, OldSignedReleaseIsRefusedOnFreshInstallAndAfterTheRecordIsLost) {
    publish_signed_at(launcher_floor() - std::chrono::days(1), "old", "1.0.0", launcher_);
    if (HasFatalFailure())
        return;
    const auto old = served_manifests();
    const std::string old_published = published_of(old, "version.json");
    const std::string floor_refusal = fmt::format(
        "Cannot fetch version.json: Failed to fetch version.json: version.json was "
        "published at {}, before this launcher was built ({}): an old release is "
        "being served",
        old_published, format_rfc3339(launcher_floor()));

    auto fresh = run_launcher();
    EXPECT_EQ(fresh.process.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
    EXPECT_TRUE(contains(fresh.log, floor_refusal)) << fresh.log;
    EXPECT_EQ(file_requests(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data() / "accepted-manifests.json"));
    genuine_release_installs("v2", "2.0.0", 0);
    if (HasFatalFailure())
        return;

    // The record lost, then unreadable: the floor holds all the same.
    struct Loss {
        const char* what;
        std::optional<std::string> record;  // nothing: deleted
        bool warned;
    };
    const Loss losses[] = {{"record deleted", std::nullopt, false},
                           {"record unreadable", "{\"version.json\": ", true}};
    std::size_t runs = 1;
    for (const auto& loss : losses) {
        SCOPED_TRACE(loss.what);
        const auto current = served_manifests();
        fs::remove(data() / "accepted-manifests.json");
        if (loss.record)
            write_file(data() / "accepted-manifests.json", *loss.record);
        serve_again(old);
        server_->clear_requests();
        auto run = run_launcher({}, installed_launcher());
        EXPECT_EQ(run.process.out + run.process.err, "") << run.log;
        EXPECT_TRUE(contains(run.log, floor_refusal)) << run.log;
        EXPECT_EQ(file_requests(), std::vector<std::string>{}) << "nothing downloaded";
        auto started = app_runs(++runs);
        ASSERT_EQ(started.size(), runs) << run.log;
        EXPECT_EQ(app_env(started.back())["tag"], "v2") << "the installed application";

        // The current release is taken again, and the record written anew;
        // the floor refused the old one before the record was even read.
        serve_again(current);
        auto again = run_launcher({}, installed_launcher());
        EXPECT_EQ(again.process.out + again.process.err, "") << again.log;
        EXPECT_EQ(contains(again.log, "WARN zel_launcher::version_check: Cannot read "),
                  loss.warned)
            << again.log;
        EXPECT_EQ(app_runs(++runs).size(), runs) << again.log;
        auto record = Json::parse(read_file(data() / "accepted-manifests.json"));
        EXPECT_EQ(record.at("version.json"), published_of(current, "version.json"));
    }
    genuine_release_installs("v3", "3.0.0", runs);
}

// A stale cache or a hostile mirror pairs the new launcher manifest with the
// old components manifest: a release that never existed.
TEST_F(SignedReleaseE2E, NewLauncherManifestWithOldComponentsManifestNeverInstallsThem) {
    const auto [old, current] = old_and_current_release();
    if (HasFatalFailure())
        return;
    ASSERT_LT(published_of(old, "version.json"), published_of(current, "version.json"));

    serve_one(old, "version.json");
    auto mixed = run_launcher();
    EXPECT_EQ(mixed.process.err,
              "ERROR: Update failed: Internet connection required for first install.\n");
    EXPECT_TRUE(
        contains(mixed.log, fmt::format("Cannot fetch version.json: Failed to fetch version.json: "
                                        "version.json was published at {}, before the "
                                        "launcher-version.json this installation already accepted "
                                        "(published at {}): the two manifests are of different "
                                        "releases",
                                        published_of(old, "version.json"),
                                        published_of(current, "launcher-version.json"))))
        << mixed.log;
    EXPECT_EQ(file_requests(), std::vector<std::string>{}) << "the old components never come";
    EXPECT_EQ(app_runs(0, std::chrono::milliseconds(0)).size(), 0u);

    // The cache catches up: the release as published installs.
    serve_again(current);
    auto caught_up = run_launcher({}, installed_launcher());
    EXPECT_EQ(caught_up.process.out + caught_up.process.err, "") << caught_up.log;
    auto started = app_runs(1);
    ASSERT_EQ(started.size(), 1u) << caught_up.log;
    EXPECT_EQ(app_env(started.back())["tag"], "v2");

    genuine_release_installs("v3", "3.0.0", 1);
}

// The other way round, on a fresh installation: an old launcher manifest
// with the new version.json installs the new components, and the next start
// refuses the old launcher manifest.
TEST_F(SignedReleaseE2E, OldLauncherManifestWithNewComponentsManifestIsRefusedNextStart) {
    const auto [old, current] = old_and_current_release();
    if (HasFatalFailure())
        return;
    serve_one(old, "launcher-version.json");

    auto first = run_launcher();
    EXPECT_EQ(first.process.out + first.process.err, "") << first.log;
    auto started = app_runs(1);
    ASSERT_EQ(started.size(), 1u) << first.log;
    EXPECT_EQ(app_env(started.back())["tag"], "v2") << "the new components";

    auto next = run_launcher({}, installed_launcher());
    EXPECT_EQ(next.process.out + next.process.err, "") << next.log;
    EXPECT_TRUE(contains(
        next.log, fmt::format("Cannot check launcher updates: Failed to fetch "
                              "launcher-version.json: launcher-version.json was published at {}, "
                              "before the version.json this installation already accepted "
                              "(published at {}): the two manifests are of different releases",
                              published_of(old, "launcher-version.json"),
                              published_of(current, "version.json"))))
        << next.log;
    EXPECT_EQ(app_runs(2).size(), 2u) << next.log;

    genuine_release_installs("v3", "3.0.0", 2);
}

// A release signed with a clock two days fast would otherwise lock out every
// later genuine release until that date.
TEST_F(SignedReleaseE2E, ReleaseDatedTwoDaysAheadIsRefused) {
    install_v1();
    if (HasFatalFailure())
        return;
    publish_signed_at(now_seconds() + std::chrono::days(2), "ahead", "2.0.0", launcher_);
    if (HasFatalFailure())
        return;
    const std::string ahead = Json::parse(read_file(public_dir() / "version.json")).at("published");
    server_->clear_requests();
    auto run = run_launcher({}, installed_launcher());
    EXPECT_EQ(run.process.out + run.process.err, "") << run.log;
    EXPECT_TRUE(
        contains(run.log, fmt::format("Cannot fetch version.json: Failed to fetch version.json: "
                                      "version.json was published at {}, more than 24 hours ahead "
                                      "of this computer's clock (",
                                      ahead)))
        << run.log;
    EXPECT_TRUE(contains(run.log,
                         "Cannot check launcher updates: Failed to fetch "
                         "launcher-version.json: launcher-version.json was published at " +
                             ahead + ", more than 24 hours ahead"))
        << run.log;
    EXPECT_EQ(file_requests(), std::vector<std::string>{}) << "nothing downloaded";
    auto started = app_runs(2);
    ASSERT_EQ(started.size(), 2u) << run.log;
    EXPECT_EQ(app_env(started.back())["tag"], "v1");

    // The release ahead is the directory's now: the corrected clock signs
    // the next one only when told to, knowing it is held back until then.
    genuine_release_installs("v3", "3.0.0", 2, {"--allow-older-release"});
}

// With keys, a server that gzip-encoded the JSON unasked made every signature
// fail ("the manifest was changed after signing"), so a first installation
// never happened. The decoded bytes are the ones verified.
TEST_F(SignedReleaseE2E, Issue36Fault8_SignedManifestsCompressedUnaskedAreVerifiedDecoded) {
    publish_signed("v1", "1.0.0");
    if (HasFatalFailure())
        return;
    for (const char* name :
         {"version.json", "version.json.sig", "launcher-version.json", "launcher-version.json.sig"})
        serve_gzip_labelled(*server_, public_dir(), name, true);
    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.out + run.process.err, "") << run.log;
    EXPECT_FALSE(file_requests().empty()) << run.log;
    EXPECT_EQ(app_runs(1).size(), 1u) << run.log;

    // A compressed manifest changed after signing is still refused.
    const std::string genuine = read_file(public_dir() / "version.json");
    write_file(public_dir() / "version.json",
               resigned(genuine, [](Json& doc) { doc["version"] = "9.9.9"; }));
    server_->clear_requests();
    auto tampered = run_launcher({}, installed_launcher());
    EXPECT_TRUE(contains(tampered.log, "bad signature in version.json.sig")) << tampered.log;
    EXPECT_EQ(file_requests(), std::vector<std::string>{});
}

// A directory at "accepted-manifests.json" refused every signed manifest for
// good: the record "is written anew", then "Cannot record ... Is a
// directory". It is replaced, never following a link inside it.
TEST_F(SignedReleaseE2E, Issue36Fault4_DirectoryAtTheAcceptedRecordIsReplaced) {
    publish_signed("v1", "1.0.0");
    if (HasFatalFailure())
        return;
    const fs::path outside = dir_ / "elsewhere" / "precious";
    write_file(outside, "keep");
    const fs::path record = data() / "accepted-manifests.json";
    write_file(record / "stray" / "file", "x");
    fs::create_directory_symlink(outside.parent_path(), record / "link");

    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.process.out + run.process.err, "") << run.log;
    EXPECT_EQ(app_runs(1).size(), 1u) << run.log;
    EXPECT_FALSE(contains(run.log, "Cannot record")) << run.log;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    const Json accepted = Json::parse(read_file(record));
    EXPECT_TRUE(accepted.contains("version.json")) << accepted.dump();
    EXPECT_TRUE(accepted.contains("launcher-version.json")) << accepted.dump();
    EXPECT_EQ(read_file(outside), "keep");
}

}  // namespace
}  // namespace zel::e2e
