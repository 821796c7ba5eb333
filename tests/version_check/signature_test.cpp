// Signed manifests as the launcher fetches them: the real client against a
// loopback server holding a manifest and its ".sig" made with the publisher's
// own signing code, checked against built-in keys, a fixed clock and the
// record of the newest manifest accepted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "signing.h"
#include "support/http_test_server.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"
#include "version_check/version_check.h"

namespace zel::version_check {
namespace {

using net::HttpClient;
using publish::SigningKey;
using zel::testing::read_file;
using zel::testing::write_file;

// The signing fixtures are read from the source tree at run time, so these tests need
// ZEL_SOURCE_DIR to name the checkout that holds tests/fixtures/signing.
const std::filesystem::path KEYS =
    std::filesystem::path(ZEL_SOURCE_DIR) / "tests" / "fixtures" / "signing";

// Unwraps the loader's result and turns a failure into a std::runtime_error carrying the loader's
// message. Because first_ and second_ are initialised through this, a missing or unreadable
// fixture key fails the fixture's construction loudly instead of leaving an empty key.
SigningKey load(const std::filesystem::path& file) {
    auto key = SigningKey::load(file);
    if (!key)
        throw std::runtime_error(key.error());
    return std::move(*key);
}

// One message covers a changed manifest, a changed signature and a signature by an untrusted key,
// so the cases expect identical text for all three. For example, bad_signature("version.json")
// starts "Failed to fetch version.json: bad signature in version.json.sig: it does not match".
std::string bad_signature(const std::string& name) {
    return fmt::format(
        "Failed to fetch {}: bad signature in {}.sig: it does not match: the manifest was "
        "changed after signing, or signed by a key this launcher does not trust",
        name, name);
}

// Builds the manifest's JSON text by hand, so the test controls exactly which dates appear. Each
// date is included only when given, each with its own trailing comma, so leaving one out yields a
// manifest that lacks that field. For "version.json" with only published P the result is
// {"version":"1.0.0","published":"P","releaseNotes":null,"platforms":{}}. Only the launcher
// manifest carries launcher_version as its "version"; doubled braces are fmt's escape for literal
// braces.
std::string manifest_text(const std::string& name, const std::optional<std::string>& published,
                          const std::optional<std::string>& expires,
                          const std::string& launcher_version = "2026.0.9") {
    std::string dates;
    if (published)
        dates += fmt::format(R"("published":"{}",)", *published);
    if (expires)
        dates += fmt::format(R"("expires":"{}",)", *expires);
    if (name == "launcher-version.json") {
        return fmt::format(R"({{"version":"{}",{}"platforms":{{}}}})", launcher_version, dates);
    }
    return fmt::format(R"({{"version":"1.0.0",{}"releaseNotes":null,"platforms":{{}}}})", dates);
}

// First and Second are the two keys placed in trust_.public_keys; Other is generated per test in
// SetUp and is never trusted.
enum class Signer { First, Second, Other };

class SignedManifestTest : public ::testing::Test {
  protected:
    // serve_directory only records the directory, and public is created right after it. The
    // untrusted key is written to other.pem here and loaded lazily by key(). The record file is
    // only named; it does not exist until a case or the client writes it, which is what a fresh
    // installation looks like.
    void SetUp() override {
        server_.serve_directory(dir_ / "public");
        std::filesystem::create_directories(dir_ / "public");
        auto other = publish::generate_signing_key(dir_ / "other.pem");
        ASSERT_TRUE(other.has_value()) << other.error();
        trust_.public_keys = {first_.public_key_base64(), second_.public_key_base64()};
        // A fixed clock, so expiry and the 24-hour look-ahead give the same result on every run.
        // Dereferencing the parse result relies on the literal being valid RFC 3339.
        trust_.now = *parse_rfc3339("2026-12-15T10:00:00Z");
        trust_.accepted_file = dir_ / "data" / "accepted-manifests.json";
        trust_.release_floor = *parse_rfc3339(FLOOR);
        // The running launcher's version; a launcher manifest offering anything lower is refused,
        // while an equal version is accepted.
        trust_.launcher_version = "2026.0.8";
    }

    // Manifests published before this instant are refused even with no record; the "published at
    // the release floor exactly" row shows that the boundary itself is accepted.
    static constexpr const char* FLOOR = "2026-11-15T00:00:00Z";

    // First and Second are loaded when the fixture is constructed. Other is loaded from the file
    // SetUp generated on first use and cached in other_, so every row signing with Other in one
    // test uses the same key.
    const SigningKey& key(Signer signer) {
        if (signer == Signer::First)
            return first_;
        if (signer == Signer::Second)
            return second_;
        if (!other_)
            other_.emplace(load(dir_ / "other.pem"));
        return *other_;
    }

    // The accepted "published" of `name`, or "" when none is recorded.
    std::string accepted(const std::string& name) const {
        // The error_code overload makes a failed stat count as "no record" instead of throwing.
        // nlohmann's parse throws on malformed text, and value() throws when the entry is not a
        // string, so callers only use this while the record holds valid JSON.
        std::error_code ec;
        if (!std::filesystem::exists(trust_.accepted_file, ec))
            return "";
        auto doc = nlohmann::json::parse(read_file(trust_.accepted_file));
        return doc.value(name, "");
    }

    // A new client is built on each call, so no connection or cache state links one fetch to the
    // next. Only "launcher-version.json" goes to the launcher fetch; any other name goes to the
    // version manifest fetch. Both share trust_, so both read and write the same accepted record.
    // Success becomes an empty Status and each failure goes through fail().
    Status fetch(const std::string& name) {
        auto client = HttpClient::with_launcher_settings();
        if (!client)
            return fail(client.error());
        if (name == "launcher-version.json") {
            auto got = fetch_launcher_manifest(*client, server_.base_url(), trust_);
            return got ? Status() : fail(got.error());
        }
        auto got = fetch_version_manifest(*client, server_.base_url(), trust_);
        return got ? Status() : fail(got.error());
    }

    // Members initialise in declaration order: the temporary directory first, then the server,
    // then the two fixture keys. All of this happens before SetUp runs, and destruction runs in
    // reverse, so the server is gone before its directory is removed.
    zel::testing::TempDir dir_;
    zel::testing::HttpTestServer server_;
    SigningKey first_ = load(KEYS / "test_key_1.pem");
    SigningKey second_ = load(KEYS / "test_key_2.pem");
    std::optional<SigningKey> other_;
    // The trust settings given to every fetch; SetUp fills them in, and a test may change them
    // before fetching, as the keyless test does.
    ManifestTrust trust_;
};

TEST_F(SignedManifestTest, VerifiesSignatureAndValidityBeforeAcceptingAManifest) {
    const std::string V = "version.json", L = "launcher-version.json";
    const std::string PUBLISHED = "2026-12-10T08:00:00Z", EXPIRES = "2027-12-10T08:00:00Z";
    // The defaults describe a version.json signed by the first key and served with its .sig. Every
    // row sets published and expires itself, or leaves one out on purpose. An empty error means
    // the fetch must succeed and the record must advance.
    struct Case {
        const char* what;
        std::string name = "version.json";
        Signer signer = Signer::First;
        std::optional<std::string> published;
        std::optional<std::string> expires;
        bool flip_manifest_byte = false;
        bool flip_signature_byte = false;
        std::optional<std::string> signature_file;  // replaces the signature's text
        bool signature_present = true;
        std::string accepted_before;  // "" for none
        std::string other_accepted;   // the other manifest's accepted "published", "" for none
        std::optional<std::string> record_text;  // the record's whole text instead
        std::string launcher_version = "2026.0.9";
        std::string error;  // "" when the manifest is accepted
    };
// Rows name only what differs; the other fields keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    const Case cases[] = {
        {.what = "good signature", .published = PUBLISHED, .expires = EXPIRES},
        {.what = "good launcher manifest", .name = L, .published = PUBLISHED, .expires = EXPIRES},
        {.what = "the second built-in key",
         .signer = Signer::Second,
         .published = PUBLISHED,
         .expires = EXPIRES},
        {.what = "one flipped byte in the manifest",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .flip_manifest_byte = true,
         .error = bad_signature(V)},
        {.what = "one flipped byte in the launcher manifest",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .flip_manifest_byte = true,
         .error = bad_signature(L)},
        {.what = "one flipped byte in the signature",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .flip_signature_byte = true,
         .error = bad_signature(V)},
        {.what = "a signature by another key",
         .signer = Signer::Other,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .error = bad_signature(V)},
        {.what = "a missing .sig",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .signature_present = false,
         .error = "Failed to fetch version.json: version.json.sig returned HTTP 404 Not Found"},
        {.what = "a .sig that is no signature",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .signature_file = "not base64\n",
         .error = "Failed to fetch version.json: bad signature in version.json.sig: it is not "
                  "one line of base64 holding an Ed25519 signature"},
        {.what = "an expired manifest",
         .published = "2025-12-10T08:00:00Z",
         .expires = "2026-12-15T09:59:59Z",
         .error = "Failed to fetch version.json: version.json expired at 2026-12-15T09:59:59Z "
                  "(this computer's clock says 2026-12-15T10:00:00Z)"},
        {.what = "expiring this very second is still valid",
         .published = PUBLISHED,
         .expires = "2026-12-15T10:00:00Z"},
        {.what = "a replayed older manifest after a newer one was accepted",
         .published = "2026-12-01T00:00:00Z",
         .expires = EXPIRES,
         .accepted_before = PUBLISHED,
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-12-01T00:00:00Z, before the one this installation already accepted "
                  "(published at 2026-12-10T08:00:00Z): an old release is being served again"},
        {.what = "the same manifest again",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .accepted_before = PUBLISHED},
        {.what = "a newer manifest than the accepted one",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .accepted_before = "2026-12-01T00:00:00Z"},
        {.what = "a signed manifest without \"published\"",
         .expires = EXPIRES,
         .error = "Failed to fetch version.json: signed version.json has no \"published\""},
        {.what = "a signed manifest without \"expires\"",
         .published = PUBLISHED,
         .error = "Failed to fetch version.json: signed version.json has no \"expires\""},
        {.what = "a \"published\" that is no RFC 3339 time",
         .published = "2026-12-10 08:00:00",
         .expires = EXPIRES,
         .error = "Failed to fetch version.json: signed version.json has an invalid "
                  "\"published\": \"2026-12-10 08:00:00\""},
        // The release floor: with or without a record, an older release is refused.
        {.what = "published before the release floor, on a fresh installation",
         .published = "2026-11-14T23:59:59Z",
         .expires = EXPIRES,
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-11-14T23:59:59Z, before this launcher was built (2026-11-15T00:00:00Z): "
                  "an old release is being served"},
        {.what = "a launcher manifest published before the release floor",
         .name = L,
         .published = "2026-10-01T00:00:00Z",
         .expires = EXPIRES,
         .error = "Failed to fetch launcher-version.json: launcher-version.json was published "
                  "at 2026-10-01T00:00:00Z, before this launcher was built "
                  "(2026-11-15T00:00:00Z): an old release is being served"},
        {.what = "published before the release floor, though the record holds an older one",
         .published = "2026-11-01T00:00:00Z",
         .expires = EXPIRES,
         .accepted_before = "2026-10-01T00:00:00Z",
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-11-01T00:00:00Z, before this launcher was built (2026-11-15T00:00:00Z): "
                  "an old release is being served"},
        {.what = "published at the release floor exactly", .published = FLOOR, .expires = EXPIRES},
        {.what = "expired and before the floor: expiry is checked first",
         .published = "2025-10-01T00:00:00Z",
         .expires = "2026-10-01T00:00:00Z",
         .error = "Failed to fetch version.json: version.json expired at 2026-10-01T00:00:00Z "
                  "(this computer's clock says 2026-12-15T10:00:00Z)"},
        // Never more than a day ahead of the clock.
        {.what = "published more than 24 hours ahead of the clock",
         .published = "2026-12-16T10:00:01Z",
         .expires = EXPIRES,
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-12-16T10:00:01Z, more than 24 hours ahead of this computer's clock "
                  "(2026-12-15T10:00:00Z): the release is wrongly dated, or the clock is wrong"},
        {.what = "published two days ahead: refused before any record is consulted",
         .published = "2026-12-17T10:00:00Z",
         .expires = EXPIRES,
         .accepted_before = "2026-12-18T00:00:00Z",
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-12-17T10:00:00Z, more than 24 hours ahead of this computer's clock "
                  "(2026-12-15T10:00:00Z): the release is wrongly dated, or the clock is wrong"},
        {.what = "published exactly 24 hours ahead of the clock",
         .published = "2026-12-16T10:00:00Z",
         .expires = EXPIRES},
        // The launcher manifest's version against the running launcher's.
        {.what = "a lower launcher version",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .launcher_version = "2026.0.7",
         .error = "Failed to fetch launcher-version.json: launcher-version.json offers launcher "
                  "2026.0.7, older than this launcher (2026.0.8)"},
        {.what = "a lower launcher version with fewer parts",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .launcher_version = "2026",
         .error = "Failed to fetch launcher-version.json: launcher-version.json offers launcher "
                  "2026, older than this launcher (2026.0.8)"},
        {.what = "the same launcher version (another build: the floor guards it)",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .launcher_version = "2026.0.8"},
        {.what = "a higher version compared as numbers, not as text",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .launcher_version = "2026.0.10"},
        {.what = "a higher version with leading zeros and more parts",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .launcher_version = "02026.00.08.1"},
        {.what = "a launcher version that is not numeric",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .launcher_version = "2026.0.9-beta",
         .error = "Failed to fetch launcher-version.json: launcher-version.json offers launcher "
                  "\"2026.0.9-beta\", which is not a version of dot-separated numbers"},
        {.what = "a launcher version with an empty part",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .launcher_version = "2026..9",
         .error = "Failed to fetch launcher-version.json: launcher-version.json offers launcher "
                  "\"2026..9\", which is not a version of dot-separated numbers"},
        {.what = "a lower launcher version before the floor: the floor is the reason",
         .name = L,
         .published = "2026-11-01T00:00:00Z",
         .expires = EXPIRES,
         .launcher_version = "2026.0.7",
         .error = "Failed to fetch launcher-version.json: launcher-version.json was published "
                  "at 2026-11-01T00:00:00Z, before this launcher was built "
                  "(2026-11-15T00:00:00Z): an old release is being served"},
        // One release clock for the pair.
        {.what = "version.json older than the launcher manifest accepted",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .other_accepted = "2026-12-12T00:00:00Z",
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-12-10T08:00:00Z, before the launcher-version.json this installation "
                  "already accepted (published at 2026-12-12T00:00:00Z): the two manifests are "
                  "of different releases"},
        {.what = "a launcher manifest older than the version.json accepted",
         .name = L,
         .published = PUBLISHED,
         .expires = EXPIRES,
         .other_accepted = "2026-12-12T00:00:00Z",
         .error = "Failed to fetch launcher-version.json: launcher-version.json was published "
                  "at 2026-12-10T08:00:00Z, before the version.json this installation already "
                  "accepted (published at 2026-12-12T00:00:00Z): the two manifests are of "
                  "different releases"},
        {.what = "the pair published together",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .other_accepted = PUBLISHED},
        {.what = "a manifest newer than the other one accepted",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .accepted_before = "2026-12-01T00:00:00Z",
         .other_accepted = "2026-12-01T00:00:00Z"},
        {.what = "replayed below its own record and the pair's: its own record is the reason",
         .published = "2026-12-01T00:00:00Z",
         .expires = EXPIRES,
         .accepted_before = "2026-12-05T00:00:00Z",
         .other_accepted = "2026-12-10T00:00:00Z",
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-12-01T00:00:00Z, before the one this installation already accepted "
                  "(published at 2026-12-05T00:00:00Z): an old release is being served again"},
        // A record that cannot be read counts as none, and the floor still holds.
        {.what = "an unreadable record",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .record_text = "{not json"},
        {.what = "a record holding something that is no time",
         .published = PUBLISHED,
         .expires = EXPIRES,
         .record_text = R"({"version.json": 7})"},
        {.what = "an unreadable record and a release before the floor",
         .published = "2026-11-01T00:00:00Z",
         .expires = EXPIRES,
         .record_text = "{not json",
         .error = "Failed to fetch version.json: version.json was published at "
                  "2026-11-01T00:00:00Z, before this launcher was built (2026-11-15T00:00:00Z): "
                  "an old release is being served"},
    };
#pragma GCC diagnostic pop
    // Each row starts from empty public and data directories, so no served file or accepted record
    // from an earlier row can affect this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ / "public");
        std::filesystem::remove_all(dir_ / "data");
        // The counterpart manifest, whose record entry tests the rule that both manifests share
        // one release clock.
        const std::string other = c.name == V ? L : V;
        // An empty string means no entry. When both entries are empty and no record_text is given,
        // no file is written at all, which tests the fresh installation. record_text replaces the
        // whole file, including any entries.
        nlohmann::json record = nlohmann::json::object();
        if (!c.accepted_before.empty())
            record[c.name] = c.accepted_before;
        if (!c.other_accepted.empty())
            record[other] = c.other_accepted;
        if (c.record_text)
            write_file(trust_.accepted_file, *c.record_text);
        else if (!record.empty())
            write_file(trust_.accepted_file, record.dump());
        // The signature is made over the untouched text, and both flips below happen afterwards,
        // so only verification can notice them.
        std::string manifest = manifest_text(c.name, c.published, c.expires, c.launcher_version);
        std::string signature = key(c.signer).sign(manifest);
        if (c.flip_manifest_byte)
            manifest[manifest.find("\"version\":\"") + 12] ^= 0x01;
        if (c.flip_signature_byte) {
            // Decoding, flipping one bit of byte 10 and re-encoding keeps the .sig well-formed
            // base64 of the same length. The failure is therefore the "does not match" one, not
            // the "is not one line of base64" one.
            auto raw = *base64_decode(signature);
            raw[10] ^= 0x01;
            signature = base64_encode(raw);
        }
        write_file(dir_ / "public" / c.name, manifest);
        // A good signature is written as one line ending in "\n". signature_file replaces it
        // verbatim, and signature_present false leaves the .sig off the server so its request
        // returns 404.
        if (c.signature_present) {
            write_file(dir_ / "public" / (c.name + ".sig"),
                       c.signature_file ? *c.signature_file : signature + "\n");
        }

        auto fetched = fetch(c.name);
        if (c.error.empty()) {
            EXPECT_TRUE(fetched.has_value()) << fetched.error();
            // The record must keep the later of the earlier entry and the new "published". The
            // string comparison orders correctly only because every time in these rows has the
            // same fixed-width UTC form. For example, an earlier "2026-12-01T00:00:00Z" against
            // PUBLISHED gives PUBLISHED, and an empty accepted_before is smaller than any time.
            const std::string newest =
                c.accepted_before > *c.published ? c.accepted_before : *c.published;
            EXPECT_EQ(accepted(c.name), newest) << "recorded as accepted";
            // Accepting one manifest must leave the other manifest's entry exactly as it was.
            EXPECT_EQ(accepted(other), c.other_accepted);
        } else {
            // ASSERT returns from the whole test body, so after a wrongly accepted row the later
            // rows do not run.
            ASSERT_FALSE(fetched.has_value());
            EXPECT_EQ(fetched.error(), c.error);
            // A refused fetch must not write the record at all, not even to replace an unreadable
            // one. That file is compared byte for byte, since accepted() would throw on it.
            if (c.record_text) {
                EXPECT_EQ(read_file(trust_.accepted_file), *c.record_text) << "left as it was";
            } else {
                EXPECT_EQ(accepted(c.name), c.accepted_before) << "nothing recorded";
                EXPECT_EQ(accepted(other), c.other_accepted);
            }
        }
    }
}

// The test takes a server whose two manifests come from different releases through several steps,
// with one record kept across all the fetches.
TEST_F(SignedManifestTest, MixedReleasesFailTheOlderManifestOnlyUntilTheServerCatchesUp) {
    // Every manifest here is signed by the trusted first key and expires in 2027, so only the
    // published times decide each outcome.
    auto serve = [&](const std::string& name, const std::string& published) {
        const std::string text = manifest_text(name, published, "2027-12-10T08:00:00Z");
        write_file(dir_ / "public" / name, text);
        write_file(dir_ / "public" / (name + ".sig"), first_.sign(text) + "\n");
    };
    const std::string V = "version.json", L = "launcher-version.json";
    // A cache holding the new launcher manifest and the old components manifest.
    serve(L, "2026-12-10T08:00:00Z");
    // 2026-11-20 is after the floor of 2026-11-15 and within the clock, so the only rule that can
    // refuse this version.json is the pairing with the newer launcher manifest.
    serve(V, "2026-11-20T00:00:00Z");
    // The launcher manifest is fetched first, so its entry is already in the record when
    // version.json is checked against it.
    EXPECT_TRUE(fetch(L).has_value());
    // A refused version.json leaves its own entry empty but keeps the launcher manifest's entry,
    // as the two checks after this show.
    auto old = fetch(V);
    ASSERT_FALSE(old.has_value()) << "an old version.json never pairs with a newer launcher";
    EXPECT_TRUE(old.error().find("the two manifests are of different releases") !=
                std::string::npos)
        << old.error();
    EXPECT_EQ(accepted(L), "2026-12-10T08:00:00Z");
    EXPECT_EQ(accepted(V), "");

    // The cache catches up: the release published together is taken.
    serve(V, "2026-12-10T08:00:00Z");
    // Equal published times are accepted in both directions, so fetching the launcher manifest
    // again right after still succeeds.
    EXPECT_TRUE(fetch(V).has_value());
    EXPECT_TRUE(fetch(L).has_value());
    EXPECT_EQ(accepted(V), "2026-12-10T08:00:00Z");

    // A newer version.json alone is taken; the older launcher manifest is then refused.
    serve(V, "2026-12-12T00:00:00Z");
    // A newer version.json is accepted alone; the launcher manifest still published on 2026-12-10
    // is now older than that entry, so it is refused and its own entry keeps its earlier time.
    EXPECT_TRUE(fetch(V).has_value());
    EXPECT_FALSE(fetch(L).has_value());
    EXPECT_EQ(accepted(L), "2026-12-10T08:00:00Z");
}

TEST_F(SignedManifestTest, UnreadableAcceptedRecordStartsAfresh) {
    // Captures what the version-check category logs during this test, so the single warning can be
    // compared exactly.
    zel::testing::LogCapture log(zel::log::VERSION_CHECK);
    // Malformed text in the record is treated as no record: the fetch succeeds, subject only to
    // the floor.
    write_file(trust_.accepted_file, "{not json");
    const std::string text =
        manifest_text("version.json", "2026-12-10T08:00:00Z", "2027-12-10T08:00:00Z");
    write_file(dir_ / "public" / "version.json", text);
    write_file(dir_ / "public" / "version.json.sig", first_.sign(text) + "\n");
    EXPECT_TRUE(fetch("version.json").has_value());
    // The record is rewritten from scratch, holding only the manifest just accepted, with
    // two-space indentation and a trailing newline.
    EXPECT_EQ(read_file(trust_.accepted_file),
              "{\n  \"version.json\": \"2026-12-10T08:00:00Z\"\n}\n");
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{fmt::format(
                  "warning zel_launcher::version_check: Cannot read {}: it is not a JSON object; "
                  "it is written anew, and until then the release floor of this launcher holds",
                  trust_.accepted_file.string())});
}

// Contrasts with the unreadable record: a missing record file is the normal first run and must be
// accepted without any log entry.
TEST_F(SignedManifestTest, MissingAcceptedRecordIsAFreshInstallationAndSilent) {
    zel::testing::LogCapture log(zel::log::VERSION_CHECK);
    const std::string text =
        manifest_text("version.json", "2026-12-10T08:00:00Z", "2027-12-10T08:00:00Z");
    write_file(dir_ / "public" / "version.json", text);
    write_file(dir_ / "public" / "version.json.sig", first_.sign(text) + "\n");
    EXPECT_TRUE(fetch("version.json").has_value());
    EXPECT_EQ(accepted("version.json"), "2026-12-10T08:00:00Z");
    EXPECT_EQ(log.entries(), std::vector<std::string>{});
}

// A release far larger than today's (eight components of 1 GiB, each with
// three deltas of the largest size published, 60 % of the full file), with
// block lists everywhere, signed: launchers in the field read it with their
// limits (MAX_MANIFEST_BYTES, the JSON reader's 100,000 values), so it must
// stay well below both, and the lists must be covered by the signature.
TEST_F(SignedManifestTest, LargeReleaseWithBlockListsIsReadWithTodaysLimits) {
    // Sizes are kept in std::uint64_t because 1 GiB times 60 does not fit in 32 bits.
    constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
    // Each list uses the published block size and one digest per block of the given size. The
    // digests are hashes of "seed-index" strings, so the manifest is the same on every run.
    const auto blocks_of = [](std::uint64_t size, int seed) {
        BlockList list{PUBLISHED_BLOCK_SIZE, {}};
        for (std::uint64_t i = 0; i < block_count(size, PUBLISHED_BLOCK_SIZE); ++i)
            list.sha256.push_back(sha256_hex(fmt::format("{}-{}", seed, i)));
        return list;
    };
    // The release is built in memory so that the fetched result can be compared with it field by
    // field at the end.
    VersionManifest release;
    release.version = "2027.1.0";
    auto& components = release.platforms["mac-x64"].components;
    for (int c = 0; c < 8; ++c) {
        const std::string digest = sha256_hex(fmt::format("component {}", c));
        ComponentManifest entry{fmt::format("component-{}", c),
                                "2027.1.0",
                                fmt::format("files/mac-x64/{}/c.tar.gz", digest.substr(0, 16)),
                                digest,
                                GIB + 12345,
                                "archive",
                                fmt::format("c{}", c),
                                {},
                                blocks_of(GIB + 12345, c)};
        for (int d = 0; d < 3; ++d) {
            // Multiplying before dividing keeps the integer result close to 60 %: (1,073,741,824 +
            // 12,345) * 60 / 100 truncates to 644,252,501 bytes.
            const std::uint64_t size = (GIB + 12345) * 60 / 100;
            const std::string delta = sha256_hex(fmt::format("delta {} {}", c, d));
            entry.deltas.push_back({sha256_hex(fmt::format("from {} {}", c, d)),
                                    fmt::format("files/mac-x64/{}/c.delta", delta.substr(0, 16)),
                                    delta, size, blocks_of(size, 100 * c + d)});
        }
        components.push_back(std::move(entry));
    }
    // Serialised with the publisher's own code and a validity window that is current on the fixed
    // clock, so the reader is tested against the text actually published.
    const std::string text = serialize_version_manifest(
        release, ValidityWindow{"2026-12-10T08:00:00Z", "2027-12-10T08:00:00Z"});
    // The same depth limit is kept, but the value limit is lowered to 30,000. Passing it, together
    // with staying under a quarter of MAX_MANIFEST_BYTES, leaves the margin the comment above the
    // test calls for.
    auto values = json::parse(text, {json::DEFAULT_LIMITS.max_depth, 30'000});
    EXPECT_LT(text.size(), MAX_MANIFEST_BYTES / 4);
    EXPECT_TRUE(values.has_value()) << "over 30,000 JSON values: " << values.error();

    write_file(dir_ / "public" / "version.json", text);
    write_file(dir_ / "public" / "version.json.sig", first_.sign(text) + "\n");
    // The fetch below runs the client's full download and verification path on the large manifest.
    auto client = HttpClient::with_launcher_settings();
    ASSERT_TRUE(client.has_value()) << client.error();
    auto got = fetch_version_manifest(*client, server_.base_url(), trust_);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The whole platforms map, block lists included, must match what was serialised.
    EXPECT_EQ(got->platforms, release.platforms);

    // One block's digest changed after signing is a changed manifest.
    std::string changed = text;
    // A digest from a delta in the middle of the manifest. find() locates its first occurrence in
    // the text, and changing any occurrence is enough, because the bytes no longer match the
    // signature.
    const std::string block = components[5].deltas[1].blocks->sha256[7];
    const std::size_t at = changed.find(block);
    ASSERT_NE(at, std::string::npos);
    // Setting '0' to '1' and anything else to '0' always changes the character. The length and
    // JSON shape stay the same, so the refusal has to come from the signature.
    changed[at] = changed[at] == '0' ? '1' : '0';
    write_file(dir_ / "public" / "version.json", changed);
    auto refused = fetch_version_manifest(*client, server_.base_url(), trust_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), bad_signature("version.json"));
}

TEST_F(SignedManifestTest, WithoutKeysNoSignatureIsAskedForAndDatesAreIgnored) {
    // With no keys, the client is expected to skip every signature and date check.
    trust_.public_keys.clear();
    // "x" is no RFC 3339 time and 2000-01-01 lies far in the past; both are accepted because dates
    // are not checked here.
    write_file(dir_ / "public" / "version.json", manifest_text("version.json", "x", "2000-01-01"));
    EXPECT_TRUE(fetch("version.json").has_value());
    // Only the manifest is requested, never a .sig, and no record file is created.
    EXPECT_EQ(server_.requested_paths(), std::vector<std::string>{"/version.json"});
    EXPECT_FALSE(std::filesystem::exists(trust_.accepted_file));
}

// Nothing is served, so the manifest request itself returns 404. The expected error is the bare
// HTTP message, and no .sig request may follow it.
TEST_F(SignedManifestTest, FailedManifestRequestIsReportedBeforeAnySignatureRequest) {
    auto fetched = fetch("version.json");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "version.json returned HTTP 404 Not Found");
    EXPECT_EQ(server_.requested_paths(), std::vector<std::string>{"/version.json"});
}

// Each pair is parsed and formatted back. Lowercase 't' and 'z' are accepted, offsets are
// converted to UTC (10:38+01:00 gives 09:38Z, 00:30-01:00 gives 01:30Z), and a fraction keeps at
// most six digits, so .1234567 becomes .123456. The leap day 2024-02-29 is accepted.
TEST(Rfc3339Test, ReadsUtcAndOffsetsToTheMicrosecond) {
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-15T09:38:08Z", "2026-12-15T09:38:08Z"},
        {"2026-12-15t09:38:08z", "2026-12-15T09:38:08Z"},
        {"2026-12-15T10:38:08+01:00", "2026-12-15T09:38:08Z"},
        {"2026-12-15T00:30:00-01:00", "2026-12-15T01:30:00Z"},
        {"2026-12-15T09:38:08.25Z", "2026-12-15T09:38:08.25Z"},
        {"2026-12-15T09:38:08.1234567Z", "2026-12-15T09:38:08.123456Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
    };
    for (const auto& [text, utc] : cases) {
        auto time = parse_rfc3339(text);
        ASSERT_TRUE(time.has_value()) << text;
        EXPECT_EQ(format_rfc3339(*time), utc) << text;
    }
    // Each of these must be rejected. They cover an empty string, a date alone, a time with no
    // zone, a space instead of 'T', 30 February, hour 24, a dot with no digits, an offset without
    // its colon, a trailing space, and a leading sign with the seconds missing.
    for (const char* bad :
         {"", "2026-12-15", "2026-12-15T09:38:08", "2026-12-15 09:38:08Z", "2026-02-30T00:00:00Z",
          "2026-12-15T24:00:00Z", "2026-12-15T09:38:08.Z", "2026-12-15T09:38:08+0100",
          "2026-12-15T09:38:08Z ", "+2026-12-15T09:38Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace zel::version_check
