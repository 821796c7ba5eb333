// Strict reading of "version.json" and "launcher-version.json": documents that
// must parse (with the record they give) and documents that must be refused.
#include <gtest/gtest.h>

#include <string>

#include "version_check/manifest.h"

namespace zel::version_check {
namespace {

const std::string DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A component object with `fields` spliced in place of the default ones
// (later JSON keys are not merged: the caller writes the whole object).
std::string component(const std::string& size = "123", const std::string& extra = "") {
    return R"({"id":"jre","version":"21.0.2","url":"jre.tgz","sha256":")" + DIGEST +
           R"(","size":)" + size + R"(,"type":"archive","destination":"jre")" + extra + "}";
}

std::string version_doc(const std::string& components, const std::string& root_extra = "") {
    return R"({"version":"2026.1.0","releaseDate":"2026-02-01","releaseNotes":"notes",)" +
           root_extra + R"("platforms":{"mac-x64":{"components":[)" + components + "]}}}";
}

ComponentManifest jre(std::uint64_t size = 123) {
    return {"jre", "21.0.2", "jre.tgz", DIGEST, size, "archive", "jre"};
}

VersionManifest expected_version(std::vector<ComponentManifest> components) {
    VersionManifest m;
    m.version = "2026.1.0";
    m.release_date = "2026-02-01";
    m.release_notes = "notes";
    m.platforms["mac-x64"].components = std::move(components);
    return m;
}

struct AcceptCase {
    const char* name;
    std::string text;
    VersionManifest expected;
};

TEST(VersionManifestTest, AcceptsDocumentsWithTheirRecord) {
    VersionManifest notes_none = expected_version({jre()});
    notes_none.release_notes.reset();
    VersionManifest dates_none = notes_none;
    dates_none.release_date.reset();
    VersionManifest no_mac;
    no_mac.version = "1";
    no_mac.platforms["win-x64"].components = {jre()};
    VersionManifest uppercase = expected_version({jre()});
    uppercase.platforms["mac-x64"].components[0].sha256 =
        "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    VersionManifest last_wins;
    last_wins.version = "1";
    last_wins.platforms["mac-x64"].components = {jre(2)};
    VersionManifest two;
    two.version = "1";
    two.platforms["mac-x64"].components = {jre(1), jre(2)};

    const AcceptCase cases[] = {
        {"full document", version_doc(component()), expected_version({jre()})},
        {"whitespace around the value", " \n\t" + version_doc(component()) + "\r\n ",
         expected_version({jre()})},
        {"releaseNotes null",
         R"({"version":"2026.1.0","releaseDate":"2026-02-01","releaseNotes":null,"platforms":{"mac-x64":{"components":[)" +
             component() + "]}}}",
         notes_none},
        {"releaseNotes absent",
         R"({"version":"2026.1.0","releaseDate":"2026-02-01","platforms":{"mac-x64":{"components":[)" +
             component() + "]}}}",
         notes_none},
        {"both optional keys absent",
         R"({"platforms":{"mac-x64":{"components":[)" + component() +
             R"(]}},"version":"2026.1.0"})",
         dates_none},
        {"extra keys at every level",
         R"({"x":{"version":5},"version":"2026.1.0","releaseDate":"2026-02-01","releaseNotes":"notes","platforms":{"mac-x64":{"note":[1,{"a":null}],"components":[)" +
             component("123", R"(,"signature":"abc","size2":-1.5,"id2":null)") + "]}}}",
         expected_version({jre()})},
        {"unlisted key repeated is still skipped",
         version_doc(component("123", R"(,"extra":1,"extra":2)")), expected_version({jre()})},
        {"no mac-x64 entry",
         R"({"version":"1","platforms":{"win-x64":{"components":[)" + component() + "]}}}", no_mac},
        {"empty components", version_doc(""), expected_version({})},
        {"uppercase digest is kept as written",
         version_doc(
             R"({"id":"jre","version":"21.0.2","url":"jre.tgz","sha256":"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF","size":123,"type":"archive","destination":"jre"})"),
         uppercase},
        {"repeated platform key keeps the last value",
         R"({"version":"1","platforms":{"mac-x64":{"components":[)" + component("1") +
             R"(]},"mac-x64":{"components":[)" + component("2") + "]}}}",
         last_wins},
        {"component order is kept",
         R"({"version":"1","platforms":{"mac-x64":{"components":[)" + component("1") + "," +
             component("2") + "]}}}",
         two},
        {"largest size", version_doc(component("18446744073709551615")),
         expected_version({jre(18446744073709551615ULL)})},
        {"size zero", version_doc(component("0")), expected_version({jre(0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_version_manifest(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

// "deltas" is optional: a launcher that cannot use a delta downloads the
// full component, so a list or entry it cannot read is left out, never a
// reason to refuse the release.
TEST(VersionManifestTest, DeltasAreReadAndUnreadableOnesLeftOut) {
    const std::string delta = R"({"from":")" + DIGEST + R"(","url":"d/jre.delta","sha256":")" +
                              DIGEST + R"(","size":42})";
    ComponentManifest with_delta = jre();
    with_delta.deltas = {{DIGEST, "d/jre.delta", DIGEST, 42}};
    const AcceptCase cases[] = {
        {"one delta", version_doc(component("123", R"(,"deltas":[)" + delta + "]")),
         expected_version({with_delta})},
        {"empty list", version_doc(component("123", R"(,"deltas":[])")), expected_version({jre()})},
        {"not a list", version_doc(component("123", R"(,"deltas":{"from":"x"})")),
         expected_version({jre()})},
        {"bad entries left out",
         version_doc(component(
             "123", R"(,"deltas":[5,{"from":"x","url":"u","sha256":"s","size":-1},{"url":"u"},)" +
                        delta + "]")),
         expected_version({with_delta})},
        {"repeated key",
         version_doc(component("123", R"(,"deltas":[)" + delta + R"(],"deltas":[])")),
         expected_version({jre()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_version_manifest(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(VersionManifestTest, RefusesBrokenDocuments) {
    const std::pair<const char*, std::string> cases[] = {
        {"missing size",
         version_doc(
             R"({"id":"jre","version":"1","url":"u","sha256":"d","type":"archive","destination":"jre"})")},
        {"quoted size", version_doc(component("\"123\""))},
        {"fractional size", version_doc(component("12.5"))},
        {"integral fraction size", version_doc(component("123.0"))},
        {"exponent size", version_doc(component("1e3"))},
        {"negative size", version_doc(component("-1"))},
        {"negative zero size", version_doc(component("-0"))},
        {"size beyond 64 bits", version_doc(component("18446744073709551616"))},
        {"null size", version_doc(component("null"))},
        {"trailing second value", version_doc(component()) + " {}"},
        {"trailing garbage", version_doc(component()) + " x"},
        {"two documents", version_doc(component()) + version_doc(component())},
        {"empty text", ""},
        {"only whitespace", "  \n"},
        {"not an object", "[" + version_doc(component()) + "]"},
        {"duplicate root key",
         R"({"version":"1","version":"2","platforms":{"mac-x64":{"components":[]}}})"},
        {"duplicate releaseNotes",
         R"({"version":"1","releaseNotes":null,"releaseNotes":"x","platforms":{}})"},
        {"duplicate platforms", R"({"version":"1","platforms":{},"platforms":{}})"},
        {"duplicate component key", version_doc(component("123", R"(,"id":"backend")"))},
        {"duplicate components key",
         R"({"version":"1","platforms":{"mac-x64":{"components":[],"components":[]}}})"},
        {"missing version", R"({"platforms":{}})"},
        {"missing platforms", R"({"version":"1"})"},
        {"missing components", R"({"version":"1","platforms":{"mac-x64":{}}})"},
        {"broken entry of another platform",
         R"({"version":"1","platforms":{"win-x64":{},"mac-x64":{"components":[]}}})"},
        {"null version", R"({"version":null,"platforms":{}})"},
        {"null component id",
         version_doc(
             R"({"id":null,"version":"1","url":"u","sha256":"d","size":1,"type":"t","destination":"d"})")},
        {"number as text", R"({"version":1,"platforms":{}})"},
        {"releaseNotes of wrong type", R"({"version":"1","releaseNotes":5,"platforms":{}})"},
        {"platforms not an object", R"({"version":"1","platforms":[]})"},
        {"components not an array", R"({"version":"1","platforms":{"mac-x64":{"components":{}}}})"},
        {"component not an object",
         R"({"version":"1","platforms":{"mac-x64":{"components":[1]}}})"},
        {"keys differ in case", R"({"Version":"1","platforms":{}})"},
        {"syntax error", R"({"version":"1","platforms":{},})"},
        {"comment", R"({"version":"1", /* c */ "platforms":{}})"},
        {"byte-order mark accepted before the value", "\xEF\xBB\xBF" + version_doc(component())},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto parsed = parse_version_manifest(text);
        EXPECT_FALSE(parsed.has_value());
    }
}

TEST(VersionManifestTest, PlatformComponentsFindsOnlyTheMacEntry) {
    auto with_mac = parse_version_manifest(version_doc(component()));
    ASSERT_TRUE(with_mac.has_value());
    const auto* components = platform_components(*with_mac);
    ASSERT_NE(components, nullptr);
    EXPECT_EQ(*components, std::vector<ComponentManifest>{jre()});

    auto without = parse_version_manifest(
        R"({"version":"1","platforms":{"Mac-x64":{"components":[]},"mac-arm64":{"components":[]}}})");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(platform_components(*without), nullptr);
}

std::string launcher_doc(const std::string& entry) {
    return R"({"version":"2026.0.9","platforms":{"mac-x64":)" + entry + "}}";
}

TEST(LauncherManifestTest, AcceptsDocumentsWithTheirRecord) {
    LauncherVersionManifest expected;
    expected.version = "2026.0.9";
    expected.platforms["mac-x64"] = {"bin/zel-launcher", DIGEST, 4096};

    const std::pair<const char*, std::string> cases[] = {
        {"full document",
         launcher_doc(R"({"url":"bin/zel-launcher","sha256":")" + DIGEST + R"(","size":4096})")},
        {"extra keys",
         R"({"channel":"x","version":"2026.0.9","platforms":{"mac-x64":{"size":4096,"notes":{},"url":"bin/zel-launcher","sha256":")" +
             DIGEST + R"("}}})"},
        {"repeated platform key keeps the last value",
         R"({"version":"2026.0.9","platforms":{"mac-x64":{"url":"old","sha256":"x","size":1},"mac-x64":{"url":"bin/zel-launcher","sha256":")" +
             DIGEST + R"(","size":4096}}})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto parsed = parse_launcher_manifest(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, expected);
        EXPECT_EQ(launcher_platform_entry(*parsed), expected.platforms["mac-x64"]);
    }

    auto no_entry = parse_launcher_manifest(R"({"version":"1","platforms":{}})");
    ASSERT_TRUE(no_entry.has_value());
    EXPECT_EQ(launcher_platform_entry(*no_entry), std::nullopt);
}

TEST(LauncherManifestTest, RefusesBrokenDocuments) {
    const std::pair<const char*, std::string> cases[] = {
        {"missing size", launcher_doc(R"({"url":"u","sha256":"d"})")},
        {"quoted size", launcher_doc(R"({"url":"u","sha256":"d","size":"1"})")},
        {"fractional size", launcher_doc(R"({"url":"u","sha256":"d","size":1.5})")},
        {"missing url", launcher_doc(R"({"sha256":"d","size":1})")},
        {"missing sha256", launcher_doc(R"({"url":"u","size":1})")},
        {"duplicate sha256", launcher_doc(R"({"url":"u","sha256":"d","sha256":"e","size":1})")},
        {"duplicate version", R"({"version":"1","version":"1","platforms":{}})"},
        {"missing version", R"({"platforms":{}})"},
        {"missing platforms", R"({"version":"1"})"},
        {"entry not an object", launcher_doc("[]")},
        {"trailing second value", R"({"version":"1","platforms":{}} [])"},
        {"byte-order mark accepted before the value",
         "\xEF\xBB\xBF" + launcher_doc(R"({"url":"u","sha256":"d","size":1})")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_launcher_manifest(text).has_value());
    }
}

TEST(ComponentDisplayNameTest, KnownIdsAndOthers) {
    const std::pair<const char*, const char*> cases[] = {
        {"jre", "Java Runtime"}, {"backend", "Backend"},       {"app", "Application"},
        {"ui", "Interface"},     {"pkcs11", "PKCS#11 Driver"}, {"JRE", "JRE"},
        {"jre ", "jre "},        {"fonts", "fonts"},           {"", ""},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(component_display_name(id), name) << id;
    }
}

}  // namespace
}  // namespace zel::version_check
