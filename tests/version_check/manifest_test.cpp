// Strict reading of "version.json" and "launcher-version.json": documents that
// must parse (with the record they give) and documents that must be refused;
// and their writing, which must read back as the record written.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "version_check/manifest.h"

namespace zel::version_check {
namespace {

// 64 lowercase hex characters, the length of a SHA-256 hex digest. It is reused as the component,
// delta and "from" digest throughout.
const std::string DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A component object with `fields` spliced in place of the default ones
// (later JSON keys are not merged: the caller writes the whole object).
std::string component(const std::string& size = "123", const std::string& extra = "") {
    // `size` is spliced in unquoted, so callers can pass malformed numbers such as "12.5", "-0" or
    // "\"123\"". `extra` must start with a comma and goes after "destination", so an extra key
    // such as ",\"id\":..." makes a duplicate key.
    return R"({"id":"jre","version":"21.0.2","url":"jre.tgz","sha256":")" + DIGEST +
           R"(","size":)" + size + R"(,"type":"archive","destination":"jre")" + extra + "}";
}

// `root_extra` goes just before "platforms" and so must end with a comma; `components` is the body
// of the mac-x64 array, without brackets.
std::string version_doc(const std::string& components, const std::string& root_extra = "") {
    return R"({"version":"2026.1.0","releaseDate":"2026-02-01","releaseNotes":"notes",)" +
           root_extra + R"("platforms":{"mac-x64":{"components":[)" + components + "]}}}";
}

// The record that component() parses to for the same size; the values follow ComponentManifest's
// member order.
ComponentManifest jre(std::uint64_t size = 123) {
    return {"jre", "21.0.2", "jre.tgz", DIGEST, size, "archive", "jre"};
}

// The record version_doc() parses to: its three root texts and a single mac-x64 platform.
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
    // The "no mac-x64 entry" document has only "version" and "platforms", so release date and
    // notes stay unset.
    VersionManifest no_mac;
    no_mac.version = "1";
    no_mac.platforms["win-x64"].components = {jre()};
    VersionManifest uppercase = expected_version({jre()});
    uppercase.platforms["mac-x64"].components[0].sha256 =
        "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // In the repeated-platform case the second mac-x64 object, with size 2, replaces the first,
    // with size 1.
    VersionManifest last_wins;
    last_wins.version = "1";
    last_wins.platforms["mac-x64"].components = {jre(2)};
    VersionManifest two;
    two.version = "1";
    two.platforms["mac-x64"].components = {jre(1), jre(2)};

    // Among the cases: a repeated key not in the schema is skipped, while the duplicate-key cases
    // in RefusesBrokenDocuments show that repeating a known key is refused. The largest size,
    // 18446744073709551615, is 2^64 − 1.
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
    // SCOPED_TRACE names the failing case, and ASSERT stops the test at the first document that
    // fails to parse, printing the parser's error.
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
    // A well-formed delta: "from" and "sha256" are both DIGEST and the size is 42, matching
    // with_delta's entry.
    const std::string delta = R"({"from":")" + DIGEST + R"(","url":"d/jre.delta","sha256":")" +
                              DIGEST + R"(","size":42})";
    ComponentManifest with_delta = jre();
    // DeltaManifest values in member order: from, url, sha256, size.
    with_delta.deltas = {{DIGEST, "d/jre.delta", DIGEST, 42}};
    // In "bad entries left out", the number 5, the entry with size -1 and the entry with no "from"
    // are dropped and only the valid delta remains. In "repeated key", a duplicated "deltas" key
    // leaves the component with no deltas rather than failing it.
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

// "blocks" is read only when it lists exactly one well-formed digest per
// block of a block size the launcher reads; anything else leaves the entry
// without a list (checked whole) and never fails the manifest.
TEST(VersionManifestTest, BlockListsAreReadStrictlyAndFaultyOnesIgnored) {
    // Digests made of one repeated digit: 64 characters long and lowercase, so they are well
    // formed.
    const std::string D1 = std::string(64, '1'), D2 = std::string(64, '2'),
                      D3 = std::string(64, '3');
    // 131073 bytes in blocks of 65536: three blocks, the last of one byte.
    const auto with = [&](const std::string& blocks) {
        // The component is declared as 131073 bytes, and `blocks` is spliced in as the raw JSON
        // value.
        return version_doc(component("131073", R"(,"blocks":)" + blocks));
    };
    // The record expected when the block list is accepted; the block size defaults to 65536.
    const auto listed = [&](std::vector<std::string> digests, std::uint64_t size = 65536) {
        ComponentManifest c = jre(131073);
        c.blocks = BlockList{size, std::move(digests)};
        return expected_version({c});
    };
    // The record expected when a block list is rejected: the component keeps its size, and blocks
    // stays unset.
    const VersionManifest none = expected_version({jre(131073)});
    const std::string three = "[\"" + D1 + "\",\"" + D2 + "\",\"" + D3 + "\"]";
    ComponentManifest empty_file = jre(0);
    // A 0-byte file has zero blocks, so an empty digest list is accepted; 1 << 20 is the 1048576
    // of the JSON.
    empty_file.blocks = BlockList{1 << 20, {}};
    ComponentManifest delta_blocks = jre(131073);
    // Each delta's list is checked against the delta's own size. 70000 bytes in 65536-byte blocks
    // is two blocks, so the first delta's two digests are kept, while the second delta's single
    // digest is too few: its list is dropped and the delta itself stays.
    delta_blocks.deltas = {{DIGEST, "d.delta", DIGEST, 70000, BlockList{65536, {D1, D2}}},
                           {DIGEST, "e.delta", DIGEST, 70000, std::nullopt}};

    // The cases bound the block size: 65535 and 16777217 are refused, while 65536 and 16777216 (16
    // << 20) are accepted. "65536.0" is refused as not an integer. Upper-case digests are refused
    // here, although a component's own sha256 is accepted in upper case.
    const AcceptCase cases[] = {
        {"three blocks", with(R"({"size":65536,"sha256":)" + three + "}"), listed({D1, D2, D3})},
        {"one block as large as the largest read",
         with(R"({"size":16777216,"sha256":[")" + D1 + "\"]}"), listed({D1}, 16 << 20)},
        {"an empty file has no blocks",
         version_doc(component("0", R"(,"blocks":{"size":1048576,"sha256":[]})")),
         expected_version({empty_file})},
        {"a delta's own list, checked against the delta's size",
         version_doc(component(
             "131073",
             R"(,"deltas":[{"from":")" + DIGEST + R"(","url":"d.delta","sha256":")" + DIGEST +
                 R"(","size":70000,"blocks":{"size":65536,"sha256":[")" + D1 + "\",\"" + D2 +
                 R"("]}},{"from":")" + DIGEST + R"(","url":"e.delta","sha256":")" + DIGEST +
                 R"(","size":70000,"blocks":{"size":65536,"sha256":[")" + D1 + R"("]}}])")),
         expected_version({delta_blocks})},
        {"null", with("null"), none},
        {"not an object", with("[1]"), none},
        {"one block too few", with(R"({"size":65536,"sha256":[")" + D1 + "\",\"" + D2 + "\"]}"),
         none},
        {"one block too many",
         with(R"({"size":65536,"sha256":[")" + D1 + "\",\"" + D2 + "\",\"" + D3 + "\",\"" + D1 +
              "\"]}"),
         none},
        {"block size below the smallest read",
         with(R"({"size":65535,"sha256":[")" + D1 + "\",\"" + D2 + "\",\"" + D3 + "\"]}"), none},
        {"block size above the largest read", with(R"({"size":16777217,"sha256":[")" + D1 + "\"]}"),
         none},
        {"block size zero", with(R"({"size":0,"sha256":[]})"), none},
        {"block size not an integer", with(R"({"size":65536.0,"sha256":)" + three + "}"), none},
        {"no size", with(R"({"sha256":)" + three + "}"), none},
        {"no digests", with(R"({"size":65536})"), none},
        {"digests not a list", with(R"({"size":65536,"sha256":")" + D1 + "\"}"), none},
        {"an upper-case digest",
         with(R"({"size":65536,"sha256":[")" + D1 + "\",\"" + std::string(64, 'A') + "\",\"" + D3 +
              "\"]}"),
         none},
        {"a short digest",
         with(R"({"size":65536,"sha256":[")" + D1 + "\",\"" + D2.substr(1) + "\",\"" + D3 + "\"]}"),
         none},
        {"a digest that is not a string",
         with(R"({"size":65536,"sha256":[")" + D1 + "\",7,\"" + D3 + "\"]}"), none},
        {"repeated size", with(R"({"size":65536,"size":65536,"sha256":)" + three + "}"), none},
        {"repeated key",
         version_doc(component("131073", R"(,"blocks":{"size":65536,"sha256":)" + three +
                                             R"(},"blocks":{"size":65536,"sha256":)" + three +
                                             "}")),
         none},
    };
    // Every case, rejected lists included, must still parse as a whole document.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_version_manifest(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

// Each text must fail to parse; the error message is not checked here.
TEST(VersionManifestTest, RefusesBrokenDocuments) {
    // The size cases show that only a plain non-negative integer up to 2^64 − 1 is read: "-0",
    // "123.0" and "1e3" are refused, as is 18446744073709551616 (2^64). "broken entry of another
    // platform" shows that a win-x64 entry with no components fails the whole document.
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
        // Fault 5: the JSON lexer took a NUL for the end of the input.
        {"NUL then garbage", version_doc(component()) + std::string(1, '\0') + "garbage"},
        {"NUL then a second document",
         version_doc(component()) + std::string(1, '\0') + version_doc(component())},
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

// platform_components gives a pointer into the manifest's exact "mac-x64" entry; "Mac-x64" and
// "mac-arm64" do not count, so it returns null.
TEST(VersionManifestTest, PlatformComponentsFindsOnlyTheMacEntry) {
    auto with_mac = parse_version_manifest(version_doc(component()));
    ASSERT_TRUE(with_mac.has_value());
    // The pointer refers into with_mac, so it is valid only while with_mac is.
    const auto* components = platform_components(*with_mac);
    ASSERT_NE(components, nullptr);
    EXPECT_EQ(*components, std::vector<ComponentManifest>{jre()});

    auto without = parse_version_manifest(
        R"({"version":"1","platforms":{"Mac-x64":{"components":[]},"mac-arm64":{"components":[]}}})");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(platform_components(*without), nullptr);
}

// `entry` is the raw JSON value for the mac-x64 key.
std::string launcher_doc(const std::string& entry) {
    return R"({"version":"2026.0.9","platforms":{"mac-x64":)" + entry + "}}";
}

TEST(LauncherManifestTest, AcceptsDocumentsWithTheirRecord) {
    LauncherVersionManifest expected;
    expected.version = "2026.0.9";
    // Launcher entry values in member order: url, sha256, size.
    expected.platforms["mac-x64"] = {"bin/zel-launcher", DIGEST, 4096};

    // Key order, extra keys and a repeated platform key (the last wins) must all parse to the same
    // record.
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
        // launcher_platform_entry returns the mac-x64 entry as an optional, and nullopt when there
        // is none.
        EXPECT_EQ(launcher_platform_entry(*parsed), expected.platforms["mac-x64"]);
    }

    auto no_entry = parse_launcher_manifest(R"({"version":"1","platforms":{}})");
    ASSERT_TRUE(no_entry.has_value());
    EXPECT_EQ(launcher_platform_entry(*no_entry), std::nullopt);
}

// Each launcher document must be refused, for the same kinds of error as version manifests: a
// missing or non-integer size, a missing field, a duplicate key, a wrong type or trailing text.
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

// The first fault in a record's field order is the one reported, nested
// records only after all plain fields of their parent.
TEST(VersionManifestTest, ReportsTheFirstFaultInFieldOrder) {
    // Messages must match exactly, and errors inside a platform are prefixed with "platform
    // `name`: ". In the releaseDate case that key comes after "platforms" in the text, and mac-x64
    // lacks "components", yet the releaseDate error is reported. In the size -1 case, the missing
    // `type` is reported rather than the negative size, although "size" comes first.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "invalid type: expected version manifest object"},
        {R"({"platforms":{}})", "missing field `version`"},
        {R"({"version":"1","version":"2","platforms":{}})", "duplicate field `version`"},
        {R"({"version":"1","releaseNotes":5,"platforms":[]})",
         "invalid type for `releaseNotes`: expected a string"},
        {R"({"version":"1","platforms":{"mac-x64":{}},"releaseDate":false})",
         "invalid type for `releaseDate`: expected a string"},
        {R"({"version":"1","platforms":[]})", "invalid type for `platforms`: expected an object"},
        {R"({"version":"1","platforms":{"mac-x64":{"components":{}}}})",
         "platform `mac-x64`: invalid type for `components`: expected an array"},
        {version_doc("1"), "platform `mac-x64`: invalid type: expected component object"},
        {version_doc(R"({"id":"jre","version":"1","url":"u","sha256":"d","size":-1})"),
         "platform `mac-x64`: missing field `type`"},
        {version_doc(component("1.5")),
         "platform `mac-x64`: invalid type for `size`: expected an unsigned 64-bit integer"},
    };
    // Each document must fail with exactly the listed message.
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_version_manifest(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), error);
    }
    // The launcher parser words its type error for a platform entry in its own way.
    auto launcher = parse_launcher_manifest(R"({"version":"1","platforms":{"mac-x64":[]}})");
    ASSERT_FALSE(launcher.has_value());
    EXPECT_EQ(launcher.error(),
              "platform `mac-x64`: invalid type: expected launcher platform "
              "entry object");
}

// What the publishing tool writes reads back as the record it was written
// from, whatever the texts hold and whichever optional parts are present.
TEST(ManifestWriterTest, VersionManifestsReadBackAsWritten) {
    const DeltaManifest delta{DIGEST, "files/mac-x64/0123/jre.delta", DIGEST, 42};
    ComponentManifest with_deltas = jre();
    // The second delta comes from an all-'f' digest and has size 0.
    with_deltas.deltas = {delta, {std::string(64, 'f'), "d/2.delta", DIGEST, 0}};
    // Texts with quotes, a backslash, a space, non-ASCII letters and URL characters, which the
    // writer must escape or pass through so they read back unchanged.
    ComponentManifest odd_texts{"ui", "1.0 \"beta\"", "files/a b/ü\\x?y=1&z",      DIGEST,
                                0,    "file",         "java/electron-backend.jar", {}};
    // The explicit length of 4 appends exactly these control characters (0x01, tab, newline,
    // 0x1f), so the writer must escape them.
    odd_texts.version += std::string("\x01\t\n\x1f", 4);
    // Empty strings and a size of UINT64_MAX must be written without loss.
    const ComponentManifest largest{"app", "", "", "", UINT64_MAX, "archive", "app", {}};

    VersionManifest minimal;
    minimal.version = "1";
    // Empty strings, as opposed to absent values, must still read back as "".
    VersionManifest empty_texts = expected_version({});
    empty_texts.release_date = "";
    empty_texts.release_notes = "";
    VersionManifest notes_only = expected_version({jre()});
    notes_only.release_date.reset();
    notes_only.release_notes = "Line one\nLine two: \"quoted\", back\\slash, \xE2\x82\xAC";
    VersionManifest platforms = expected_version({with_deltas, odd_texts});
    platforms.platforms["win-x64"].components = {largest, jre(7)};
    // operator[] creates an empty linux-x64 platform, which must round-trip with no components.
    platforms.platforms["linux-x64"];
    // 2 × MIN_BLOCK_SIZE + 1 bytes make three blocks, matching the three digests; the 1-byte delta
    // is one block of PUBLISHED_BLOCK_SIZE with one digest.
    ComponentManifest with_blocks = jre(2 * MIN_BLOCK_SIZE + 1);
    with_blocks.blocks = BlockList{MIN_BLOCK_SIZE, {DIGEST, DIGEST, std::string(64, 'e')}};
    with_blocks.deltas = {
        {DIGEST, "d/3.delta", DIGEST, 1, BlockList{PUBLISHED_BLOCK_SIZE, {DIGEST}}}};

    const std::pair<const char*, VersionManifest> cases[] = {
        {"only a version", minimal},
        {"empty texts are not absent ones", empty_texts},
        {"notes without a date", notes_only},
        {"one component", expected_version({jre()})},
        {"deltas, escapes, several platforms, an empty one", platforms},
        {"block lists of a component and a delta", expected_version({with_blocks, jre()})},
    };
    // Each manifest is written both without and with a validity window, and must read back equal
    // in both cases. The window's values therefore never appear in the record that is compared.
    const std::optional<ValidityWindow> validities[] = {
        std::nullopt, ValidityWindow{"2026-12-15T09:38:08Z", "2027-12-15T09:38:08Z"}};
    for (const auto& [name, manifest] : cases) {
        for (const auto& validity : validities) {
            SCOPED_TRACE(fmt::format("{}, signed: {}", name, validity.has_value()));
            const std::string text = serialize_version_manifest(manifest, validity);
            auto parsed = parse_version_manifest(text);
            ASSERT_TRUE(parsed.has_value()) << parsed.error() << "\n" << text;
            EXPECT_EQ(*parsed, manifest);
            // The writer ends its output with a newline after the closing brace.
            EXPECT_TRUE(text.ends_with("}\n"));
        }
    }
}

// Round-trips a launcher manifest with no platforms, and one with three: an escaped non-ASCII url,
// an empty sha256 with UINT64_MAX, and an empty url with size 0.
TEST(ManifestWriterTest, LauncherManifestsReadBackAsWritten) {
    LauncherVersionManifest none;
    none.version = "2026.0.9";
    LauncherVersionManifest several = none;
    several.platforms["mac-x64"] = {"launcher/mac-x64/0123/zel_launcher", DIGEST, 4096};
    several.platforms["mac-arm64"] = {"l \"q\" \\ é", "", UINT64_MAX};
    several.platforms["win-x64"] = {"", DIGEST, 0};
    // Every manifest is written both with and without a validity window.
    for (const auto& manifest : {none, several}) {
        for (const auto& validity :
             {std::optional<ValidityWindow>(), std::optional(ValidityWindow{"p", "e"})}) {
            const std::string text = serialize_launcher_manifest(manifest, validity);
            auto parsed = parse_launcher_manifest(text);
            ASSERT_TRUE(parsed.has_value()) << parsed.error() << "\n" << text;
            EXPECT_EQ(*parsed, manifest) << text;
        }
    }
}

// The layout published directories hold, byte for byte: a signature covers
// these bytes, and the publishing tool rewrites a directory's manifests in it.
TEST(ManifestWriterTest, WritesThePublishedLayout) {
    // Pins the exact bytes: two-space indentation, "published" and "expires" right after
    // "version", "releaseNotes": null when the notes are absent, "deltas" only on the component
    // that has some, and no rollout key at the defaults.
    ComponentManifest component = jre(5);
    component.deltas = {{"f", "d.delta", "s", 1}};
    VersionManifest manifest = expected_version({component, jre(6)});
    manifest.release_notes.reset();
    EXPECT_EQ(serialize_version_manifest(manifest, ValidityWindow{"P", "E"}),
              R"({
  "version": "2026.1.0",
  "published": "P",
  "expires": "E",
  "releaseDate": "2026-02-01",
  "releaseNotes": null,
  "platforms": {
    "mac-x64": {
      "components": [
        {
          "id": "jre",
          "version": "21.0.2",
          "url": "jre.tgz",
          "sha256": ")" +
                  DIGEST + R"(",
          "size": 5,
          "type": "archive",
          "destination": "jre",
          "deltas": [
            {
              "from": "f",
              "url": "d.delta",
              "sha256": "s",
              "size": 1
            }
          ]
        },
        {
          "id": "jre",
          "version": "21.0.2",
          "url": "jre.tgz",
          "sha256": ")" +
                  DIGEST + R"(",
          "size": 6,
          "type": "archive",
          "destination": "jre"
        }
      ]
    }
  }
}
)");
    // Without a validity window, no "published" or "expires" keys are written.
    LauncherVersionManifest launcher;
    launcher.version = "2026.0.9";
    launcher.platforms["mac-x64"] = {"u", "s", 3};
    EXPECT_EQ(serialize_launcher_manifest(launcher), R"({
  "version": "2026.0.9",
  "platforms": {
    "mac-x64": {
      "url": "u",
      "sha256": "s",
      "size": 3
    }
  }
}
)");
    LauncherVersionManifest no_platforms;
    no_platforms.version = "1";
    // An empty platforms object is written as "{}" on one line.
    EXPECT_EQ(serialize_launcher_manifest(no_platforms, ValidityWindow{"P", "E"}),
              "{\n  \"version\": \"1\",\n  \"published\": \"P\",\n  \"expires\": \"E\",\n"
              "  \"platforms\": {}\n}\n");
}

TEST(NumericVersionTest, ComparesPartsAsNumbersAndRefusesAnythingElse) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // the sign of a <=> b
    };
    // Parts compare as numbers: leading zeros are ignored, missing parts count as 0 ("2026.0"
    // equals "2026.0.0"), and a 30-digit part still compares above "9".
    const Case cases[] = {
        {"2026.0.8", "2026.0.8", 0},
        {"2026.0.10", "2026.0.8", 1},
        {"2026.0.7", "2026.0.8", -1},
        {"2026.0", "2026.0.0", 0},
        {"2026", "2026.0.8", -1},
        {"2026.0.8.1", "2026.0.8", 1},
        {"02026.00.08", "2026.0.8", 0},
        {"10", "9", 1},
        {"0", "0.0.0", 0},
        {"123456789012345678901234567890", "9", 1},
        {"2027", "2026.99.99", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} <=> {}", c.a, c.b));
        ASSERT_TRUE(numeric_version(c.a));
        ASSERT_TRUE(numeric_version(c.b));
        const auto order = compare_numeric_versions(c.a, c.b);
        // Only the sign of the result is checked, so any negative or positive value passes.
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
        // Swapping the arguments must flip the sign.
        const auto reverse = compare_numeric_versions(c.b, c.a);
        EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.order);
    }
    // Empty parts, signs, suffixes, surrounding spaces, a comma and a non-ASCII digit each make
    // the text not a numeric version.
    for (const char* refused : {"", ".", "2026.", ".2026", "2026..8", "2026.0.8-beta", "v2026",
                                "2026.0.+8", "2026.0.-8", " 2026", "2026 ", "2026,0", "１"}) {
        EXPECT_FALSE(numeric_version(refused)) << refused;
    }
}

TEST(ComponentDisplayNameTest, KnownIdsAndOthers) {
    // Only exact, case-sensitive known ids get a display name; any other id, including "JRE", "jre
    // " and "", comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"jre", "Java Runtime"}, {"backend", "Backend"},       {"app", "Application"},
        {"ui", "Interface"},     {"pkcs11", "PKCS#11 Driver"}, {"JRE", "JRE"},
        {"jre ", "jre "},        {"fonts", "fonts"},           {"", ""},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(component_display_name(id), name) << id;
    }
}

// "rollout" and "critical" never fail a release, and a value that cannot be
// read never widens a rollout: it counts as 0 % and not critical.
TEST(VersionManifestTest, RolloutAndCriticalAreReadLeniently) {
    struct Case {
        const char* platform_extra;  // spliced into the "mac-x64" entry
        unsigned percent;
        bool critical;
    };
    // With no "rollout" the percent is 100. Any unreadable rollout gives 0: a percent above 100, a
    // negative or non-integer percent, a missing percent, or a duplicated key. "critical" is true
    // only for a single boolean true, and it does not change the percent: true with 0 stays at 0.
    const Case cases[] = {
        {"", 100, false},
        {R"("rollout":{"percent":25},)", 25, false},
        {R"("rollout":{"percent":0},)", 0, false},
        {R"("rollout":{"percent":100},)", 100, false},
        {R"("rollout":{"percent":25,"note":"phase 2"},)", 25, false},
        {R"("rollout":{"percent":101},)", 0, false},
        {R"("rollout":{"percent":18446744073709551615},)", 0, false},
        {R"("rollout":{"percent":-1},)", 0, false},
        {R"("rollout":{"percent":25.0},)", 0, false},
        {R"("rollout":{"percent":2.5e1},)", 0, false},
        {R"("rollout":{"percent":"25"},)", 0, false},
        {R"("rollout":{"percent":null},)", 0, false},
        {R"("rollout":{},)", 0, false},
        {R"("rollout":{"percent":25,"percent":50},)", 0, false},
        {R"("rollout":{"percent":25},"rollout":{"percent":25},)", 0, false},
        {R"("rollout":25,)", 0, false},
        {R"("rollout":null,)", 0, false},
        {R"("rollout":[25],)", 0, false},
        {R"("critical":true,)", 100, true},
        {R"("critical":true,"rollout":{"percent":0},)", 0, true},
        {R"("critical":false,)", 100, false},
        {R"("critical":"true",)", 100, false},
        {R"("critical":1,)", 100, false},
        {R"("critical":null,)", 100, false},
        {R"("critical":true,"critical":true,)", 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform_extra);
        // platform_extra goes before "components" in the mac-x64 object, so each value ends with a
        // comma.
        const std::string text = R"({"version":"1","platforms":{"mac-x64":{)" +
                                 std::string(c.platform_extra) + R"("components":[)" + component() +
                                 "]}}}";
        auto parsed = parse_version_manifest(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // platform_entry gives a pointer to the mac-x64 PlatformManifest.
        const PlatformManifest* entry = platform_entry(*parsed);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->rollout_percent, c.percent);
        EXPECT_EQ(entry->critical, c.critical);
        // However rollout and critical are read, the components still parse in full.
        EXPECT_EQ(entry->components, std::vector<ComponentManifest>{jre()});
    }
    // A fault elsewhere in the entry still fails it.
    EXPECT_FALSE(parse_version_manifest(
        R"({"version":"1","platforms":{"mac-x64":{"rollout":{"percent":5},"components":[)" +
        component("-1") + "]}}}"));
}

// "background" is read as "critical" is: only a boolean true given once is
// true, and no value fails the release.
TEST(VersionManifestTest, BackgroundIsReadLeniently) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {R"("background":true,)", true},
        {R"("background":true,"rollout":{"percent":5},)", true},
        {R"("background":false,)", false},
        {R"("background":"true",)", false},
        {R"("background":1,)", false},
        {R"("background":null,)", false},
        {R"("background":{},)", false},
        {R"("background":true,"background":true,)", false},
    };
    for (const auto& [extra, background] : cases) {
        SCOPED_TRACE(extra);
        auto parsed =
            parse_version_manifest(R"({"version":"1","platforms":{"mac-x64":{)" +
                                   std::string(extra) + R"("components":[)" + component() + "]}}}");
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // background being true never makes the entry critical.
        EXPECT_EQ(platform_entry(*parsed)->background, background);
        EXPECT_FALSE(platform_entry(*parsed)->critical);
    }
    // "background": true is written only when it is set, and both forms read back as the same
    // record.
    VersionManifest manifest = expected_version({jre()});
    for (bool background : {false, true}) {
        manifest.platforms["mac-x64"].background = background;
        const std::string text = serialize_version_manifest(manifest);
        EXPECT_EQ(text.find("\"background\": true") != std::string::npos, background) << text;
        EXPECT_EQ(parse_version_manifest(text).value(), manifest);
    }
}

TEST(ManifestWriterTest, RolloutIsWrittenOnlyWhenItNarrowsOrIsCritical) {
    for (const auto& [percent, critical] :
         {std::pair{100u, false}, std::pair{0u, false}, std::pair{25u, false},
          std::pair{100u, true}, std::pair{0u, true}}) {
        SCOPED_TRACE(fmt::format("{} % critical {}", percent, critical));
        VersionManifest manifest = expected_version({jre()});
        manifest.platforms["mac-x64"].rollout_percent = percent;
        manifest.platforms["mac-x64"].critical = critical;
        // win-x64's rollout of 7 is written too; the search below includes the percent so that
        // win-x64's value cannot match.
        manifest.platforms["win-x64"].rollout_percent = 7;
        const std::string text = serialize_version_manifest(manifest);
        auto parsed = parse_version_manifest(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, manifest);
        // The rollout block is looked for at mac-x64's indentation with its own percent. It must
        // be present exactly when the percent is not 100, so 100 with critical set writes no
        // rollout.
        EXPECT_EQ(text.find("\"rollout\": {\n        \"percent\": " + std::to_string(percent)) !=
                      std::string::npos,
                  percent != 100)
            << text;
        EXPECT_EQ(text.find("\"critical\": true") != std::string::npos, critical) << text;
    }
    // Pins the layout: "rollout" and then "critical" come before "components" in a platform entry.
    VersionManifest manifest = expected_version({});
    manifest.release_notes.reset();
    manifest.platforms["mac-x64"].rollout_percent = 5;
    manifest.platforms["mac-x64"].critical = true;
    EXPECT_EQ(serialize_version_manifest(manifest), R"({
  "version": "2026.1.0",
  "releaseDate": "2026-02-01",
  "releaseNotes": null,
  "platforms": {
    "mac-x64": {
      "rollout": {
        "percent": 5
      },
      "critical": true,
      "components": []
    }
  }
}
)");
}

}  // namespace
}  // namespace zel::version_check
