// Signed releases end to end: a launcher built with test keys, releases
// signed by the real zel-publish, and the attacks a compromised server can
// play. Each attack must end with nothing downloaded and the installed
// application started as when the server is unreachable, the log naming why.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/sha256.h"
#include "e2e/e2e_fixture.h"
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
    void publish_signed(const std::string& tag, const std::string& app_version) {
        auto args = release_args(
            app_version, make_archive(make_app_tree(tag), "app-" + tag + ".zip"), "backend jar");
        args.insert(args.end(), {"--signing-key", (KEYS / "test_key_1.pem").string()});
        auto published = run_zel_publish(args);
        ASSERT_EQ(published.exit_code, 0) << published.err;
        ASSERT_TRUE(fs::exists(public_dir() / "version.json.sig"));
        ASSERT_TRUE(fs::exists(public_dir() / "launcher-version.json.sig"));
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
    const std::string replayed = resigned(good, [](Json& doc) {
        doc["published"] = days_from_now(-30);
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
