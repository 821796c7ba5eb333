// zel-publish's rollouts: each release starts from exactly the rollout it is
// published with, and the rollout alone can be re-written later, signed
// again like every rewrite of a signed release.
#include "rollout.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "signing.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"
#include "version_check/manifest.h"
#include "version_check/signature.h"

namespace zel::publish {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::ordered_json;

// The private key used to sign in these tests; `launcher(true)` reads its public half from the
// same path with the extension swapped to ".pub".
const fs::path TEST_KEY =
    fs::path(ZEL_SOURCE_DIR) / "tests" / "fixtures" / "signing" / "test_key_1.pem";

// Each test gets a fresh `TempDir`, so every case starts with no published manifests. Inputs go
// under `dir_/release`, and publish writes into `out()`.
class PublishRolloutTest : public ::testing::Test {
  protected:
    // Refused publishes are checked against this directory: when nothing was published before, it
    // must not even be created.
    fs::path out() const { return dir_ / "public"; }
    // A release of one component whose content is `content`.
    Release release(const std::string& app_version, const std::string& content) {
        // Every call rewrites the same jar path, so the bytes on disk are those of the latest
        // `release()` call when `publish` reads them.
        write_file(dir_ / "release" / "backend.jar", content);
        Release r;
        r.platform = "mac-x64";
        r.app_version = app_version;
        r.components = {{"backend", app_version, "file", "java/electron-backend.jar",
                         dir_ / "release" / "backend.jar"}};
        return r;
    }
    // Only the rollout's re-writing: no components, no version.
    Release rollout_only(std::optional<unsigned> percent, bool critical = false,
                         bool background = false) {
        // `app_version` and the components are left at their defaults. `publish` then rewrites the
        // flags of the release already in the manifest. A `nullopt` percent means no "rollout"
        // key, which stands for 100 %.
        Release r;
        r.platform = "mac-x64";
        r.rollout = percent;
        r.critical = critical;
        r.background = background;
        return r;
    }
    // A launcher build of "mac-x64", trusting the test key when `keyed`.
    fs::path launcher(bool keyed = false) {
        // With no keys, the launcher build trusts no signing key.
        std::vector<std::string> keys;
        if (keyed) {
            std::string pub = read_file(fs::path(TEST_KEY).replace_extension(".pub"));
            // Only the first line of the ".pub" file is kept. If it has no newline, `find` returns
            // npos and `substr` keeps the whole text.
            keys.push_back(pub.substr(0, pub.find('\n')));
        }
        testing::write_launcher_build(dir_ / "release" / "zel_launcher", "launcher", keys);
        return dir_ / "release" / "zel_launcher";
    }
    // The manifest is read again on every call, so each check sees the latest publish.
    // `operator[]` on the parsed temporary inserts null for a missing platform rather than
    // throwing.
    Json platform() const {
        return Json::parse(read_file(out() / "version.json"))["platforms"]["mac-x64"];
    }
    TempDir dir_;
};

TEST_F(PublishRolloutTest, EveryReleaseWritesExactlyWhatItIsGiven) {
    Release first = release("1.0.0", "one");
    first.rollout = 25;
    auto published = publish(first, out());
    ASSERT_TRUE(published.has_value()) << published.error();
    // A partial rollout is written as an object holding the percent, not as a bare number.
    EXPECT_EQ(platform()["rollout"], (Json{{"percent", 25}}));
    EXPECT_FALSE(platform().contains("critical"));
    EXPECT_NE(std::find(published->published.begin(), published->published.end(),
                        "rollout of 1.0.0 (mac-x64): 25 % of installations"),
              published->published.end());

    Release critical = release("1.0.1", "two");
    critical.critical = true;
    published = publish(critical, out());
    ASSERT_TRUE(published.has_value()) << published.error();
    EXPECT_FALSE(platform().contains("rollout")) << "absent --rollout is 100 %";
    EXPECT_EQ(platform()["critical"], true);
    EXPECT_NE(std::find(published->published.begin(), published->published.end(),
                        "rollout of 1.0.1 (mac-x64): 100 % of installations, critical: offered "
                        "to every installation at once"),
              published->published.end());

    // Publishing again without the flags clears them: a manifest exactly as before rollouts.
    ASSERT_TRUE(publish(release("1.0.2", "three"), out()).has_value());
    EXPECT_FALSE(platform().contains("rollout"));
    EXPECT_FALSE(platform().contains("critical"));
    // After a release without flags, one key is left in the platform entry. Neither cleared flag
    // leaves a null or empty placeholder behind.
    EXPECT_EQ(platform().size(), 1u);
}

TEST_F(PublishRolloutTest, RolloutAloneRewritesOnlyTheRolloutOfTheCurrentRelease) {
    Release first = release("1.0.0", "one");
    first.rollout = 5;
    first.launcher = LauncherInput{launcher()};
    first.launcher_version = "2026.0.8";
    ASSERT_TRUE(publish(first, out()).has_value());
    // Snapshots taken before the rollout rewrites. The launcher manifest must come out
    // byte-identical, and `version.json` may differ only in its rollout.
    const std::string launcher_manifest = read_file(out() / "launcher-version.json");
    Json before = Json::parse(read_file(out() / "version.json"));

    // The order climbs to 100 and comes back down. 100 erases the "rollout" key, while 0 stays as
    // `{"percent": 0}`, so 0 % is distinct from the absent key.
    for (unsigned percent : {25u, 100u, 0u, 10u}) {
        auto rewritten = publish(rollout_only(percent), out());
        ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
        // The report names 1.0.0, taken from the manifest, because `rollout_only` carries no
        // version. Exactly one line is reported, so nothing else was republished.
        EXPECT_EQ(rewritten->published,
                  std::vector<std::string>{
                      fmt::format("rollout of 1.0.0 (mac-x64): {} % of installations", percent)});
        // Starting from the whole earlier document means any other field changed by the rewrite
        // fails the comparison.
        Json expected = before;
        if (percent == 100)
            expected["platforms"]["mac-x64"].erase("rollout");
        else
            expected["platforms"]["mac-x64"]["rollout"]["percent"] = percent;
        EXPECT_EQ(Json::parse(read_file(out() / "version.json")), expected) << percent;
    }
    // With no percent but `critical` set, the rewrite drops "rollout" and writes "critical".
    ASSERT_TRUE(publish(rollout_only(std::nullopt, true), out()).has_value());
    EXPECT_EQ(platform()["critical"], true);
    EXPECT_FALSE(platform().contains("rollout"));
    // The next rewrite is not given `critical`, so the flag is cleared rather than kept from
    // before.
    ASSERT_TRUE(publish(rollout_only(50), out()).has_value());
    EXPECT_FALSE(platform().contains("critical")) << "each call writes what it is given";
    EXPECT_EQ(read_file(out() / "launcher-version.json"), launcher_manifest);

    // A launcher-only publish leaves the rollout alone.
    Release launcher;
    // No components, version or rollout, only a launcher. The 50 % written just before must
    // survive.
    launcher.platform = "mac-x64";
    launcher.launcher = LauncherInput{this->launcher()};
    ASSERT_TRUE(publish(launcher, out()).has_value());
    EXPECT_EQ(platform()["rollout"]["percent"], 50);
}

TEST_F(PublishRolloutTest, NoReleaseToRollOutIsRefusedAndNothingWritten) {
    // With no manifest at all, the rollout has no release to attach to.
    auto empty = publish(rollout_only(50), out());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "no release for mac-x64 to roll out: publish its components first");
    EXPECT_FALSE(fs::exists(out()));

    ASSERT_TRUE(publish(release("1.0.0", "one"), out()).has_value());
    const std::string text = read_file(out() / "version.json");
    Release other = rollout_only(50);
    // A manifest exists, but not for this platform. The refusal must leave the file byte-for-byte
    // unchanged.
    other.platform = "win-x64";
    auto refused = publish(other, out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no release for win-x64 to roll out: publish its components first");
    EXPECT_EQ(read_file(out() / "version.json"), text);
}

TEST_F(PublishRolloutTest, SignedRolloutIsResignedAndTheSignatureCoversIt) {
    Release first = release("1.0.0", "one");
    first.rollout = 5;
    first.launcher = LauncherInput{launcher(true)};
    first.launcher_version = "2026.0.8";
    first.signing_key = TEST_KEY;
    ASSERT_TRUE(publish(first, out()).has_value());
    const std::string signed_text = read_file(out() / "version.json");

    // The manifest on disk is signed, so an unsigned rewrite is refused and the signed text stays
    // as it was.
    auto refused = publish(rollout_only(50), out());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("give --signing-key to publish into it"), std::string::npos);
    EXPECT_EQ(read_file(out() / "version.json"), signed_text);

    Release widen = rollout_only(50);
    widen.signing_key = TEST_KEY;
    auto widened = publish(widen, out());
    ASSERT_TRUE(widened.has_value()) << widened.error();
    // Loaded again here only to obtain the public key that the signatures are checked against.
    const auto key = SigningKey::load(TEST_KEY);
    ASSERT_TRUE(key.has_value());
    const std::vector<std::string> keys{key->public_key_base64()};
    const std::string text = read_file(out() / "version.json");
    EXPECT_EQ(platform()["rollout"]["percent"], 50);
    Json published;
    // Both manifests are re-signed, although only the rollout changed. Their "published" values
    // must match, so each one is checked against the other.
    for (const char* name : {"version.json", "launcher-version.json"}) {
        const std::string manifest = read_file(out() / name);
        EXPECT_TRUE(version_check::verify_signature(
            manifest, read_file(out() / (std::string(name) + ".sig")), keys))
            << name;
        Json doc = Json::parse(manifest);
        // `published` starts as null, so the comparison begins with the second manifest.
        if (!published.is_null()) {
            EXPECT_EQ(doc["published"], published) << "one validity for both";
        }
        published = doc["published"];
    }

    // The signature is over the whole document, the rollout included.
    std::string widened_more = text;
    // 13 is the length of `"percent": 50`, so the swap keeps the document's length. This relies on
    // the writer putting one space after the colon; if the text were not found, `replace` with
    // npos would throw `std::out_of_range`.
    widened_more.replace(widened_more.find("\"percent\": 50"), 13, "\"percent\": 99");
    EXPECT_FALSE(
        version_check::verify_signature(widened_more, read_file(out() / "version.json.sig"), keys));
    std::string made_critical = text;
    // 9 is the length of `"rollout"`. A critical flag is inserted just before it, leaving the rest
    // of the text untouched.
    made_critical.replace(made_critical.find("\"rollout\""), 9, "\"critical\": true, \"rollout\"");
    EXPECT_FALSE(version_check::verify_signature(made_critical,
                                                 read_file(out() / "version.json.sig"), keys));
}

// "background" follows the rules of "critical": each publish writes what it
// is given, so a --rollout N alone makes a background release an ordinary
// one again, and a new release without --background installs before the launch.
TEST_F(PublishRolloutTest, BackgroundIsWrittenByEveryReleaseAndEveryRolloutAlone) {
    // A background release is still limited to 5 %; the report carries both facts on one line.
    Release first = release("1.0.0", "one");
    first.rollout = 5;
    first.background = true;
    auto published = publish(first, out());
    ASSERT_TRUE(published.has_value()) << published.error();
    EXPECT_EQ(platform()["background"], true);
    EXPECT_NE(std::find(published->published.begin(), published->published.end(),
                        "rollout of 1.0.0 (mac-x64): 5 % of installations, background: "
                        "downloaded after the launch, swapped in at the next start"),
              published->published.end());

    // Given again, background stays, and the percent alone changes to 50.
    ASSERT_TRUE(publish(rollout_only(50, false, true), out()).has_value());
    EXPECT_EQ(platform()["background"], true);
    EXPECT_EQ(platform()["rollout"], (Json{{"percent", 50}}));
    // Not given, so it is removed.
    ASSERT_TRUE(publish(rollout_only(50), out()).has_value());
    EXPECT_FALSE(platform().contains("background")) << "a rollout alone writes what it is given";
    // Background with no percent: the release is offered to all installations in the background.
    ASSERT_TRUE(publish(rollout_only(std::nullopt, false, true), out()).has_value());
    EXPECT_EQ(platform()["background"], true);
    EXPECT_FALSE(platform().contains("rollout"));

    // A new release without `--background` clears the flag inherited from the rewrites.
    ASSERT_TRUE(publish(release("1.0.1", "two"), out()).has_value());
    EXPECT_FALSE(platform().contains("background"));
}

TEST(PublishRolloutCommandLineTest, BackgroundIsAFlagThatExcludesCritical) {
    // "out" is the positional output directory; the flag takes no value.
    auto parsed = parse_command_line(std::vector<std::string>{"--background", "out"});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed->release.background);
    EXPECT_FALSE(parse_command_line(std::vector<std::string>{"out"})->release.background);
    // Refused at parse time, before any publish could write either flag.
    auto both = parse_command_line(std::vector<std::string>{"--background", "--critical", "out"});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(),
              "--background and --critical exclude each other: a critical release is installed "
              "before the application starts");
}

TEST(PublishRolloutCommandLineTest, ParsesAndRefusesOutOfRange) {
    auto parsed =
        parse_command_line(std::vector<std::string>{"--rollout", "25", "--critical", "out"});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Compared with `25u` because the rollout is held as an optional unsigned.
    EXPECT_EQ(parsed->release.rollout, 25u);
    EXPECT_TRUE(parsed->release.critical);
    EXPECT_EQ(parsed->out, "out");
    auto plain = parse_command_line(std::vector<std::string>{"out"});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->release.rollout, std::nullopt);
    EXPECT_FALSE(plain->release.critical);
    // The limits 0 and 100 are accepted, and so are leading zeros: "007" parses as 7.
    for (const char* percent : {"0", "100", "007"}) {
        EXPECT_TRUE(parse_rollout_percent(percent).has_value()) << percent;
    }
    // Refused in turn: above the range, a sign, empty text, a trailing unit, a fraction, leading
    // whitespace, an exponent, and a value past 32-bit unsigned. The error quotes the text exactly
    // as given.
    for (const char* percent : {"101", "-1", "", "5%", "2.5", " 5", "1e2", "99999999999"}) {
        auto refused = parse_command_line(std::vector<std::string>{"--rollout", percent, "out"});
        ASSERT_FALSE(refused.has_value()) << percent;
        EXPECT_EQ(
            refused.error(),
            fmt::format("--rollout must be a whole number from 0 to 100, not \"{}\"", percent));
    }
    // `--rollout` as the last argument has no value to take. This is reported apart from an
    // out-of-range value.
    auto missing = parse_command_line(std::vector<std::string>{"out", "--rollout"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "--rollout needs a value");
}

}  // namespace
}  // namespace zel::publish
