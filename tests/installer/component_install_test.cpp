// install_archive and install_file as the workflow calls them: destination
// handling, archive kinds, ZIP entry names and modes, every compression
// method, and the failures with their exact texts.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "common/utf8.h"
#include "confined/confined_path.h"
#include "installer/component_install.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel::installer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zel::testing::build_tar_gz;
using zel::testing::build_zip;
using zel::testing::HOST_MSDOS;
using zel::testing::HOST_UNIX;
using zel::testing::mode_of;
using zel::testing::read_file;
using zel::testing::TempDir;
using zel::testing::write_file;
using zel::testing::ZipItem;
using zel::testing::ZipOptions;

// Every path below `root`, relative, sorted; directories end with "/".
std::set<std::string> tree(const fs::path& root) {
    // Collects every entry below root as a path relative to root, so whole trees compare against
    // literals such as {"comp/", "comp/old.txt"}; an empty directory yields an empty set.
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // is_directory follows links but is_symlink looks at the entry itself, so a link to a
        // directory is listed without the slash. The iterator, left at its default options, does
        // not descend into such a link either.
        if (it->is_directory() && !it->is_symlink()) {
            rel += "/";
        }
        out.insert(rel);
    }
    return out;
}

unsigned perms(const fs::path& p) {
    // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
    // file type bits: a mode of 0100755 gives 0755.
    return static_cast<unsigned>(mode_of(p)) & 07777;
}

mode_t current_umask() {
    // The umask can only be read by setting it, so it is set to 022 for a moment and the next call
    // puts the old mask back before anything else creates files.
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

std::string compressible(std::size_t size) {
    // Builds repetitive, easily deflated text of exactly size bytes. It is deterministic, so a
    // test can compare a file with a second call of the same size, as the Zip64 and recovery tests
    // do.
    std::string s;
    s.reserve(size);
    // Fixed seed: every call with the same size returns the same bytes.
    std::uint32_t x = 12345;
    while (s.size() < size) {
        // Unsigned 32-bit arithmetic wraps modulo 2^32, so the sequence is well defined and the
        // same on every platform.
        x = x * 1103515245 + 12345;
        s += "line " + std::to_string(x % 1000) + " of some text\n";
    }
    // The last line is usually cut part-way, so the result always has exactly the requested
    // length.
    s.resize(size);
    return s;
}

// A test folder with the data directory stand-in "data" beside the archives,
// so that anything written outside the destination shows up in `root`.
struct Scene {
    TempDir tmp;
    // Nothing is created up front: the first install makes data/comp itself, which lets tests
    // check that a failed first install leaves no destination at all.
    fs::path dest = tmp / "data" / "comp";
    fs::path archive(std::string_view name, const std::string& bytes) {
        // Downloads live in a "dl" folder beside "data". The name given here, and above all its
        // suffix, is what install_archive sees as the archive's name.
        fs::path p = tmp / "dl" / std::string(name);
        write_file(p, bytes);
        return p;
    }
};

TEST(InstallArchive, EarlierFilesAreReplaced) {
    // The new archive replaces the old tree instead of merging with it, so old.txt and the nested
    // sub/ folder must both be gone afterwards.
    Scene s;
    write_file(s.dest / "old.txt", "old");
    write_file(s.dest / "sub" / "older.txt", "older");
    auto zip = s.archive("c.zip", build_zip({{.name = "new.txt", .data = "new"}}));
    ASSERT_TRUE(install_archive(zip, s.dest)) << "";
    EXPECT_EQ(tree(s.dest), (std::set<std::string>{"new.txt"}));
    EXPECT_EQ(read_file(s.dest / "new.txt"), "new");
}

TEST(InstallArchive, RegularFileAtDestinationIsRefusedAndKept) {
    Scene s;
    // The destination is a regular file instead of a directory; the expected text has the form
    // "Cannot remove <path>: <system message> (os error N)".
    write_file(s.dest, "a file");
    auto zip = s.archive("c.zip", build_zip({{.name = "x", .data = "x"}}));
    auto r = install_archive(zip, s.dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot remove " + s.dest.string() + ": Not a directory (os error 20)");
    // The refused file keeps its content, so the failure happens before anything is written over
    // it.
    EXPECT_EQ(read_file(s.dest), "a file");
}

TEST(InstallArchive, SymlinkAtDestinationIsRemovedAsLink) {
    Scene s;
    // The link points at a real directory holding keep.txt, so a removal that followed the link
    // would empty it.
    const fs::path target = s.tmp / "elsewhere";
    write_file(target / "keep.txt", "keep");
    fs::create_directories(s.dest.parent_path());
    fs::create_directory_symlink(target, s.dest);
    auto zip = s.archive("c.zip", build_zip({{.name = "new.txt", .data = "new"}}));
    // The link itself is replaced by a real directory; the checks below show the target still
    // holds keep.txt and nothing else.
    ASSERT_TRUE(install_archive(zip, s.dest));
    EXPECT_FALSE(fs::is_symlink(s.dest));
    EXPECT_EQ(tree(s.dest), (std::set<std::string>{"new.txt"}));
    EXPECT_EQ(tree(target), (std::set<std::string>{"keep.txt"}));
}

TEST(InstallArchive, DanglingSymlinkAtDestinationFailsCreation) {
    Scene s;
    fs::create_directories(s.dest.parent_path());
    // The link points at a path that does not exist, so the destination is neither a directory nor
    // absent.
    fs::create_symlink(s.tmp / "missing", s.dest);
    // An empty archive, so any failure comes from preparing the destination, not from its entries.
    auto zip = s.archive("c.zip", build_zip({}));
    auto r = install_archive(zip, s.dest);
    ASSERT_FALSE(r);
    // The expected error is "File exists" (17) from creating the destination, not a removal error:
    // a dangling link is not treated like a missing destination.
    EXPECT_EQ(r.error(), "Cannot create " + s.dest.string() + ": File exists (os error 17)");
}

TEST(InstallArchive, KindIsChosenByLowerCasedSuffix) {
    const std::string zip = build_zip({{.name = "f.txt", .data = "zip"}});
    const std::string tgz = build_tar_gz({{.path = "f.txt", .data = "tgz"}});
    struct Case {
        std::string name;
        const std::string* bytes;
        // The same archive bytes appear under several names, so only the name decides. ".tar.bz2",
        // ".zip.part", a bare "zip" and a name that is not UTF-8 must all be refused.
        const char* content;  // nullptr: refused as unknown
    } cases[] = {
        {"A.ZIP", &zip, "zip"},       {"a.zip", &zip, "zip"},       {"A.TGZ", &tgz, "tgz"},
        {"a.Tar.Gz", &tgz, "tgz"},    {"A.tar.bz2", &tgz, nullptr}, {"a.zip.part", &zip, nullptr},
        {"a\xff.zip", &zip, nullptr},  // not UTF-8: counts as the empty text
        {"zip", &zip, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Scene for each case, so a destination made by one case cannot hide a refusal in
        // another.
        Scene s;
        auto path = s.archive(c.name, *c.bytes);
        auto r = install_archive(path, s.dest);
        if (c.content != nullptr) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_file(s.dest / "f.txt"), c.content);
        } else {
            ASSERT_FALSE(r);
            // The expected text is built with display_path, so the case with a byte that is not
            // UTF-8 matches whatever form that function gives the path.
            EXPECT_EQ(r.error(), "Unknown archive format: " + display_path(path));
            // Refused cases must leave no destination at all.
            EXPECT_FALSE(fs::exists(s.dest)) << "refused before anything replaces it";
        }
    }
}

// A home directory whose path is not UTF-8 (Linux allows any bytes) made
// every tar.gz "Unknown archive format": the kind was read from the whole
// path, which then counts as the empty text. Only the download's own name,
// made by the launcher, decides; ZIPs and tar.gz alike.
TEST(InstallArchive, NonUtf8HomeDirectoryKeepsArchiveKind) {
    const std::string zip = build_zip({{.name = "f.txt", .data = "zip"}});
    const std::string tgz = build_tar_gz({{.path = "f.txt", .data = "tgz"}});
    // The three-argument form takes a data root and a destination relative to it; the archive sits
    // in a folder whose name is not valid UTF-8.
    const std::pair<const char*, const std::string*> cases[] = {
        {"jre.tar.gz", &tgz}, {"ui.tgz", &tgz}, {"app.zip", &zip}};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        // Every case puts the archive below this directory, so each kind must still be recognised
        // from the file name alone.
        const fs::path data = tmp / "h\xe9me\xff" / ".kestralvine-zel-client";
        const fs::path archive = data / "temp" / name;
        write_file(archive, *bytes);
        auto r = install_archive(archive, data, "comp");
        ASSERT_TRUE(r) << r.error();
        // Comparing the byte strings picks the expected content: "zip" for the ZIP cases, "tgz"
        // for both tar.gz names.
        EXPECT_EQ(read_file(data / "comp" / "f.txt"), *bytes == zip ? "zip" : "tgz");
    }
}

TEST(InstallArchive, MissingArchiveCannotBeOpened) {
    // Both kinds get the same "Cannot open <path>" text with the system message for error 2.
    for (const char* name : {"gone.zip", "gone.tgz"}) {
        Scene s;
        // The path is never written, so the open is the first step to fail.
        const fs::path path = s.tmp / name;
        auto r = install_archive(path, s.dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "Cannot open " + path.string() + ": No such file or directory (os error 2)");
    }
}

TEST(ZipExtraction, HostileNamesStayInsideDestination) {
    // Each hostile name maps to a path below the destination. "./a/./b/../c.txt" lands at
    // a/b/c.txt, so ".." parts are dropped, not resolved against the name before them, and
    // backslashes count as separators.
    struct Case {
        std::string name;
        std::string lands_at;
    } cases[] = {
        {"../../outside.txt", "outside.txt"},
        {"/etc/x", "etc/x"},
        {"dir\\sub\\file.txt", "dir/sub/file.txt"},
        {std::string("cut.txt\0/../../evil", 20), "cut.txt"},
        {"./a/./b/../c.txt", "a/b/c.txt"},
        {"a//b.txt", "a/b.txt"},
        {"..\\..\\up.txt", "up.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lands_at);
        Scene s;
        // Each case holds one entry and expects success: the names are turned into safe ones, not
        // refused.
        auto zip = s.archive("c.zip", build_zip({{.name = c.name, .data = "content"}}));
        auto r = install_archive(zip, s.dest);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(s.dest / c.lands_at), "content");
        // Nothing beside the destination, the installer's record of its
        // files and the archive's folder.
        for (const std::string& p : tree(s.tmp.path())) {
            // Only the destination, the installer's record folder, the download folder and "data/"
            // itself may exist below the temporary folder.
            EXPECT_TRUE(p == "data/" || p.starts_with("data/comp/") ||
                        p.starts_with("data/.installed-files/") || p.starts_with("dl/"))
                << p;
        }
    }
}

TEST(ZipExtraction, NameWithoutOrdinaryComponent) {
    // As a file entry it maps onto the destination itself, which cannot be
    // created as a file; as a directory entry ("../" ends with a slash) it
    // changes nothing. A raw name ending in "/" is always a directory entry,
    // so the file case uses names that end otherwise.
    for (std::string name : {std::string(".."), std::string("../.."), std::string("../..\0x", 7)}) {
        Scene s;
        auto zip = s.archive(
            "c.zip", build_zip({{.name = "first.txt", .data = "1"}, {.name = name, .data = "x"}}));
        auto r = install_archive(zip, s.dest);
        ASSERT_FALSE(r);
        // The message names no path; it reports EISDIR, from creating the destination itself as a
        // file.
        EXPECT_EQ(r.error(), "Cannot create file: Is a directory (os error 21)");
        // Although first.txt was unpacked, nothing survives, not even the destination folder.
        EXPECT_FALSE(fs::exists(s.dest)) << "a failed first install leaves nothing";
    }
    for (const char* name : {"../", "..\\", "/"}) {
        Scene s;
        // The directory entry comes first and "f" after it; the install must succeed with only "f"
        // in the tree.
        auto zip = s.archive("c.zip", build_zip({{.name = name}, {.name = "f", .data = "f"}}));
        auto r = install_archive(zip, s.dest);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(tree(s.dest), (std::set<std::string>{"f"}));
    }
}

TEST(ZipExtraction, ModesFollowHostAndAttributes) {
    // The mode a new file gets when the archive gives none, for example 0644 under umask 022.
    const unsigned fresh = 0666 & ~current_umask();
    struct Case {
        const char* what;
        std::uint16_t host;
        std::uint32_t attributes;
        unsigned mode;
    } cases[] = {
        {"unix 0o100755", HOST_UNIX, 0100755u << 16, 0755},
        {"unix 0o100600", HOST_UNIX, 0100600u << 16, 0600},
        {"unix set-user-ID dropped", HOST_UNIX, 0104755u << 16, 0755},
        {"unix set-group-ID dropped", HOST_UNIX, 0102755u << 16, 0755},
        {"unix sticky dropped", HOST_UNIX, 0101777u << 16, 0777},
        {"unix all three dropped", HOST_UNIX, 0107700u << 16, 0700},
        {"ms-dos read-only", HOST_MSDOS, 0x01, 0444},
        {"ms-dos archive bit", HOST_MSDOS, 0x20, 0664},
        {"zero attributes", HOST_UNIX, 0, fresh},
        {"zero attributes ms-dos", HOST_MSDOS, 0, fresh},
        {"other host", 10, 0100777u << 16, fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // The entry carries the host and attributes of the case; only the resulting mode of "f" is
        // checked.
        auto zip = s.archive("c.zip", build_zip({{.name = "f",
                                                  .data = "data",
                                                  .host = c.host,
                                                  .external_attributes = c.attributes}}));
        ASSERT_TRUE(install_archive(zip, s.dest));
        EXPECT_EQ(perms(s.dest / "f"), c.mode);
    }
}

ZipItem link_item(std::string name, std::string target) {
    // A ZIP entry whose Unix mode has the link file type (0120777 in the upper half); its data is
    // the link's target text.
    return {.name = std::move(name),
            .data = std::move(target),
            .host = HOST_UNIX,
            .external_attributes = 0120777u << 16};
}

TEST(ZipExtraction, DirectoriesGetNoMode) {
    Scene s;
    // The directory entry asks for 0500, but the check expects the umask default, e.g. 0755 under
    // 022: directory modes in a ZIP are not applied.
    auto zip = s.archive(
        "c.zip", build_zip({{.name = "d/", .host = HOST_UNIX, .external_attributes = 040500u << 16},
                            {.name = "d/f", .data = "f"}}));
    ASSERT_TRUE(install_archive(zip, s.dest));
    EXPECT_EQ(perms(s.dest / "d"), 0777 & ~current_umask());
}

// A bundle zipped with its links kept: each link used to become a small text
// file, so the framework binary could not be loaded through
// "Versions/Current".
TEST(ZipExtraction, LinkEntriesOfAFrameworkComeBackAsLinks) {
    Scene s;
    const std::string fw = "App.app/Contents/Frameworks/E.framework/";
    // Links come before the entries they point at and form chains: E leads through
    // Versions/Current to A/E, and helper climbs out of MacOS into Frameworks while staying below
    // the destination.
    auto zip = s.archive(
        "c.zip",
        build_zip({link_item(fw + "E", "Versions/Current/E"),
                   link_item(fw + "Resources", "Versions/Current/Resources"),
                   {.name = fw + "Versions/A/E",
                    .data = "binary",
                    .host = HOST_UNIX,
                    .external_attributes = 0100755u << 16},
                   {.name = fw + "Versions/A/Resources/r.txt", .data = "resource"},
                   link_item(fw + "Versions/Current", "A"),
                   link_item("App.app/Contents/MacOS/helper", "../Frameworks/E.framework/E"),
                   link_item("App.app/Contents/MacOS/self", "./")}));
    // The streamed "" adds no text to a failure message.
    ASSERT_TRUE(install_archive(zip, s.dest)) << "";
    const fs::path framework = s.dest / fw;
    // read_symlink checks that the links were made as links, with their targets stored unchanged.
    EXPECT_EQ(fs::read_symlink(framework / "E"), "Versions/Current/E");
    EXPECT_EQ(fs::read_symlink(framework / "Versions" / "Current"), "A");
    // Reading through E follows two links, E and then Versions/Current, to the real binary.
    EXPECT_EQ(read_file(framework / "E"), "binary");
    EXPECT_EQ(read_file(framework / "Resources" / "r.txt"), "resource");
    // helper resolves to E, which resolves again, so three link hops end at the same binary.
    EXPECT_EQ(read_file(s.dest / "App.app" / "Contents" / "MacOS" / "helper"), "binary");
    // perms follows the path to the real file, whose Unix mode 0755 was kept.
    EXPECT_EQ(perms(framework / "Versions" / "A" / "E"), 0755u);
}

TEST(ZipExtraction, LinksLeadingOutOrWrittenThroughAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* what;
        std::vector<ZipItem> items;
        std::string error;
    } cases[] = {
        {"absolute", {link_item("l", "/etc")}, "link l points outside the destination"},
        {"up from the top", {link_item("l", "..")}, "link l points outside the destination"},
        {"up too far", {link_item("a/l", "../../x")}, "link a/l points outside the destination"},
        {"up after a name",
         {link_item("a/l", "b/../../..")},
         "link a/l points outside the destination"},
        {"through another link",
         {link_item("l", "."), link_item("m", "l/..")},
         "link m points outside the destination"},
        {"empty target", {link_item("l", "")}, "link l points outside the destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        write_file(s.dest / "old.txt", "old");
        // first.txt goes ahead of the bad links, so a check made while writing would leave it
        // behind; the expected tree shows none is made.
        std::vector<ZipItem> items = {{.name = "first.txt", .data = "first"}};
        items.insert(items.end(), c.items.begin(), c.items.end());
        auto r = install_archive(s.archive("c.zip", build_zip(items)), s.dest);
        ASSERT_FALSE(r);
        // The prefix "Cannot read ZIP" marks a refusal while the archive is being read, before any
        // entry is unpacked.
        EXPECT_EQ(r.error(), "Cannot read ZIP: invalid Zip archive: " + c.error);
        // Only the old version is present under data: no first.txt, no staging or record folder.
        EXPECT_EQ(tree(s.tmp / "data"), (std::set<std::string>{"comp/", "comp/old.txt"}));
    }
    // A link inside is fine, but nothing is written through it.
    Scene s;
    // The link "l" points at "sub", which lies inside, but "l/planted.txt" would be written
    // through it.
    auto r =
        install_archive(s.archive("c.zip", build_zip({{.name = "sub/", .data = ""},
                                                      link_item("l", "sub"),
                                                      {.name = "l/planted.txt", .data = "x"}})),
                        s.dest);
    ASSERT_FALSE(r);
    // The expected error is ELOOP (40) while making the parent, so a link is never used as a
    // directory on the way to an entry.
    EXPECT_EQ(r.error(),
              "Cannot create parent dir: Too many levels of symbolic links (os error 40)");
    // The failure is on a first install, so no destination folder remains.
    EXPECT_FALSE(fs::exists(s.dest));
}

TEST(ZipExtraction, EmptyArchiveLeavesEmptyDestination) {
    Scene s;
    // Even with no entries, the old content goes: the destination becomes an empty directory.
    write_file(s.dest / "old", "old");
    auto zip = s.archive("c.zip", build_zip({}));
    ASSERT_TRUE(install_archive(zip, s.dest));
    EXPECT_TRUE(fs::is_empty(s.dest));
}

// A bad CRC in the second entry used to leave the first entry of the new
// version and nothing of the old one; now the old version stays as it was.
TEST(ZipExtraction, EntryFailuresLeaveTheOldVersionExactlyAsItWas) {
    struct Case {
        const char* what;
        ZipItem bad;
        std::string error;
    } cases[] = {
        {"encrypted",
         {.name = "b.txt", .data = "secret", .flags = 0x0001},
         "ZIP entry error: unsupported Zip archive: Password required to decrypt file"},
        {"unknown method",
         {.name = "b.txt", .data = "x", .method = 1, .payload = "x"},
         "ZIP entry error: unsupported Zip archive: Compression method not supported"},
        {"crc mismatch",
         {.name = "b.txt", .data = compressible(1000), .method = 8, .crc = 0xDEADBEEF},
         "Cannot extract file: Invalid checksum"},
        {"stored crc mismatch",
         {.name = "b.txt", .data = "abc", .crc = 0},
         "Cannot extract file: Invalid checksum"},
        {"data longer than recorded",
         {.name = "b.txt", .data = compressible(5000), .method = 8, .size = 100},
         "Cannot extract file: invalid Zip archive: Entry data is longer than its recorded size"},
        {"data shorter than recorded",
         {.name = "b.txt", .data = "abc", .payload = "a", .size = 2},
         "Cannot extract file: invalid Zip archive: Entry data is shorter than its recorded size"},
        {"deflate cut short",
         {.name = "b.txt", .data = "abcdefgh", .method = 8, .payload = std::string("\x4b\x4c", 2)},
         "Cannot extract file: invalid Zip archive: Unexpected end of compressed data"},
        {"damaged deflate",
         {.name = "b.txt", .data = "abc", .method = 8, .payload = std::string("\xff\xff\xff", 3)},
         "Cannot extract file: invalid Zip archive: Invalid deflate data: invalid block type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        write_file(s.dest / "a.txt", "old a");
        write_file(s.dest / "lib" / "old.txt", "old");
        fs::permissions(s.dest / "lib", fs::perms(0750));
        // The bad entry sits between a good one and one that must never be unpacked.
        auto zip = s.archive("c.zip", build_zip({{.name = "a.txt", .data = "first"},
                                                 c.bad,
                                                 {.name = "c.txt", .data = "never"}}));
        auto r = install_archive(zip, s.dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // a.txt from the new archive was already unpacked when the bad entry failed, yet the tree
        // and the content are the old ones.
        EXPECT_EQ(tree(s.dest), (std::set<std::string>{"a.txt", "lib/", "lib/old.txt"}));
        EXPECT_EQ(read_file(s.dest / "a.txt"), "old a");
        // The folder keeps its own 0750 mode.
        EXPECT_EQ(perms(s.dest / "lib"), 0750u);
        // Nothing of the attempt is left beside it.
        EXPECT_EQ(tree(s.dest.parent_path()),
                  (std::set<std::string>{"comp/", "comp/a.txt", "comp/lib/", "comp/lib/old.txt"}));
    }
}

TEST(ZipExtraction, EveryCompressionMethod) {
    // Larger than the extraction buffer, so entries cross buffer boundaries.
    const std::string data = compressible(300 * 1024) + std::string(3000, '\0');
    struct Case {
        const char* what;
        std::uint16_t method;
        bool end_marker;
    } cases[] = {
        {"stored", 0, false},
        {"deflate", 8, false},
        {"bzip2", 12, false},
        {"lzma with end marker", 14, true},
        {"lzma without end marker", 14, false},
        {"xz", 95, false},
        {"zstd", 93, false},
        {"zstd (old id)", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // zip_compress can set bits in flags, passed by reference; both entries record them, and
        // both calls use the same method and end-marker setting.
        std::uint16_t flags = 0;
        const std::string payload = zel::testing::zip_compress(c.method, data, flags, c.end_marker);
        auto zip = s.archive("c.zip", build_zip({{.name = "dir/big.bin",
                                                  .data = data,
                                                  .method = c.method,
                                                  .flags = flags,
                                                  .payload = payload},
                                                 {.name = "small.txt",
                                                  .data = "tiny",
                                                  .method = c.method,
                                                  .flags = flags,
                                                  .payload = zel::testing::zip_compress(
                                                      c.method, "tiny", flags, c.end_marker)}}));
        auto r = install_archive(zip, s.dest);
        ASSERT_TRUE(r) << r.error();
        // EXPECT_TRUE with == keeps a failure from printing two 300 KiB strings, as EXPECT_EQ
        // would.
        EXPECT_TRUE(read_file(s.dest / "dir" / "big.bin") == data);
        EXPECT_EQ(read_file(s.dest / "small.txt"), "tiny");
    }
}

TEST(ZipExtraction, Deflate64Fixtures) {
    // Made by fixtures/make_deflate64.py: one by 7-Zip, one hand-encoded with
    // length code 285 and distance codes 30/31 (distances up to 65536).
    struct Case {
        // Each fixture is checked by the exact size and SHA-256 of one entry, so every decoded
        // byte counts.
        const char* archive;
        const char* entry;
        std::size_t size;
        const char* sha256;
    } cases[] = {
        {"deflate64_7z.zip", "d64.bin", 41000,
         "346a3f51839da1b11070c1c6bd303cd28eca90198459a25c27406411e563a199"},
        {"deflate64_long.zip", "long.bin", 132592,
         "b78e59b31e66a06e40dfec147fc56e625f41ae8d1c5fb7e5c91da6dd77294619"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Scene s;
        // The fixture is copied into the download folder under its own name, so its ".zip" suffix
        // selects the ZIP reader.
        auto zip = s.archive(c.archive, read_file(fs::path(ZEL_INSTALLER_FIXTURES) / c.archive));
        auto r = install_archive(zip, s.dest);
        ASSERT_TRUE(r) << r.error();
        const std::string out = read_file(s.dest / c.entry);
        EXPECT_EQ(out.size(), c.size);
        EXPECT_EQ(sha256_hex(out), c.sha256);
    }
}

TEST(ZipExtraction, ArchiveLevelFailures) {
    // build_zip with no comment, so the end record is the final 22 bytes of the file.
    const std::string good = build_zip({{.name = "a", .data = "a"}});
    std::string no_directory = good;
    // Its first byte is the first byte of its signature; changing it leaves no record to find.
    no_directory[no_directory.size() - 22] = 'X';  // end record signature broken
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"not a zip", "just some text that is long enough to hold a record",
         "Cannot read ZIP: invalid Zip archive: Could not find EOCD"},
        {"empty file", "", "Cannot read ZIP: invalid Zip archive: Could not find EOCD"},
        {"no end record", no_directory,
         "Cannot read ZIP: invalid Zip archive: Could not find EOCD"},
        {"multi-disk", build_zip({{.name = "a", .data = "a"}}, ZipOptions{.disk = 1}),
         "Cannot read ZIP: unsupported Zip archive: Multi-disk ZIP files are not supported"},
        {"multi-disk zip64",
         build_zip({{.name = "a", .data = "a"}}, ZipOptions{.zip64 = true, .disk = 2}),
         "Cannot read ZIP: unsupported Zip archive: Multi-disk ZIP files are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        write_file(s.dest / "old.txt", "old");
        auto r = install_archive(s.archive("c.zip", c.bytes), s.dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Read before anything is removed: the old version stays.
        EXPECT_EQ(tree(s.dest), (std::set<std::string>{"old.txt"}));
    }
}

// 40 records pointing at one 20 MB deflate stream wrote 763 MB from 21 KB.
TEST(ZipExtraction, OverlappingEntriesAreRefusedBeforeAnythingIsWritten) {
    Scene s;
    write_file(s.dest / "old.txt", "old");
    // overlapping_zip builds entries that share compressed data; the whole archive is refused
    // while reading, so the old version is untouched.
    auto r = install_archive(s.archive("c.zip", zel::testing::overlapping_zip()), s.dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot read ZIP: invalid Zip archive: Overlapping entries");
    EXPECT_EQ(tree(s.dest), (std::set<std::string>{"old.txt"}));
}

TEST(ZipExtraction, RecordedTotalBeyondFreeSpaceIsRefusedAndOldVersionKept) {
    Scene s;
    write_file(s.dest / "old.txt", "old");
    // 2 * 2 EiB recorded: no file system here has that much free.
    auto zip = s.archive("c.zip", build_zip({{.name = "a", .data = "a", .size = 1ull << 61},
                                             {.name = "b", .data = "b", .size = 1ull << 61}},
                                            ZipOptions{.zip64 = true}));
    // The recorded sizes do not match the one-byte data, but the space check fails first and no
    // entry is read.
    auto r = install_archive(zip, s.dest);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Not enough disk space to unpack into " + s.dest.string() +
                                      ": 4.0 EiB needed, "));
    EXPECT_THAT(r.error(), ::testing::EndsWith(" free"));
    EXPECT_EQ(tree(s.dest), (std::set<std::string>{"old.txt"}));
}

TEST(ZipExtraction, Zip64AndCommentedArchives) {
    struct Case {
        const char* what;
        ZipOptions options;
    } cases[] = {
        {"zip64", {.zip64 = true}},
        {"comment with a false end record inside",
         {.comment =
              std::string("PK\x05\x06") + " not a record, nor is this" + std::string(1, '\0')}},
        {"zip64 with comment", {.zip64 = true, .comment = "hello"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // A deflated 70000-byte entry in a subfolder and a stored entry, read through each kind of
        // end record.
        auto zip = s.archive(
            "c.zip", build_zip({{.name = "a/one.txt", .data = compressible(70000), .method = 8},
                                {.name = "two.txt", .data = "two"}},
                               c.options));
        auto r = install_archive(zip, s.dest);
        ASSERT_TRUE(r) << r.error();
        // compressible is deterministic, so a second call gives the expected content.
        EXPECT_EQ(read_file(s.dest / "a" / "one.txt"), compressible(70000));
        EXPECT_EQ(read_file(s.dest / "two.txt"), "two");
    }
}

TEST(ZipExtraction, DirectoryEntryOverFileFails) {
    Scene s;
    // A file "x" followed by a directory entry "x/" fails while making the directory.
    auto zip = s.archive("c.zip", build_zip({{.name = "x", .data = "file"}, {.name = "x/"}}));
    auto r = install_archive(zip, s.dest);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Cannot create dir: "));
    // The same Scene is reused: the first install failed, so nothing of it stands in the way.
    auto zip2 = s.archive(
        "d.zip", build_zip({{.name = "x", .data = "file"}, {.name = "x/y", .data = "nested"}}));
    r = install_archive(zip2, s.dest);
    ASSERT_FALSE(r);
    // Here "x" must serve as the parent of "x/y", so the failure comes while making the parent
    // directory.
    EXPECT_THAT(r.error(), StartsWith("Cannot create parent dir: "));
}

// A tar.gz installed at "x" held "x/l" (a link to a directory elsewhere) and
// "x/f" (a link to a file elsewhere); later destinations through them wrote,
// removed and planted files outside the data directory.
class LinksBelowTheDataDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // outside stands for data beyond the data directory; root/x/l links to it as a directory
        // and root/x/f links to one file there.
        write_file(outside / "keep.txt", "keep");
        write_file(outside / "sub" / "inner.txt", "inner");
        write_file(outside_file, "outside file");
        fs::create_directories(root / "x");
        fs::create_directory_symlink(outside, root / "x" / "l");
        fs::create_symlink(outside_file, root / "x" / "f");
        // A snapshot of the whole temporary folder once the links exist.
        before = tree(tmp.path());
    }
    // Everything outside the data directory is as it was.
    void expect_outside_unchanged() {
        // Both the listing and the contents are compared, so neither a new or removed file nor a
        // rewritten one goes unseen.
        EXPECT_EQ(tree(outside), (std::set<std::string>{"keep.txt", "sub/", "sub/inner.txt"}));
        EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
        EXPECT_EQ(read_file(outside / "sub" / "inner.txt"), "inner");
        EXPECT_EQ(read_file(outside_file), "outside file");
    }
    fs::path download(const std::string& name, const std::string& bytes) {
        // Downloads go to tmp/dl, outside root, as in Scene.
        fs::path p = tmp / "dl" / name;
        write_file(p, bytes);
        return p;
    }

    // Members are set up in declaration order, so tmp must come before the paths built from it.
    TempDir tmp;
    fs::path root = tmp / "data";
    fs::path outside = tmp / "home" / "documents";
    fs::path outside_file = tmp / "home" / "notes.txt";
    std::set<std::string> before;
};

TEST_F(LinksBelowTheDataDirectory, DestinationsThroughALinkAreRefused) {
    const std::string zip = build_zip({{.name = "planted.txt", .data = "planted"}});
    const std::string tgz = build_tar_gz({{.path = "planted.txt", .data = "planted"}});
    struct Case {
        const char* destination;
        bool archive;
        const std::string* bytes;
    } cases[] = {
        {"x/l/sub", true, &zip},
        {"x/l/sub", true, &tgz},
        {"x/l/new", true, &zip},
        {"x/l/keep.txt", false, &zip},
        {"x/l/sub/inner.txt", false, &zip},
        {"./x//l/planted.txt", false, &zip},
        {"x/f/below", false, &zip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        // Which pointer the case holds picks the name, and so the kind: ".zip" or ".tar.gz".
        const fs::path file = download(c.bytes == &zip ? "c.zip" : "c.tar.gz", *c.bytes);
        // install_file takes the same root and relative destination as install_archive.
        auto r = c.archive ? install_archive(file, root, c.destination)
                           : install_file(file, root, c.destination);
        ASSERT_FALSE(r);
        // The message quotes the destination exactly as given, "./" and "//" included.
        EXPECT_EQ(r.error(), fmt::format("Invalid destination \"{}\": passes through a "
                                         "symbolic link",
                                         c.destination));
        expect_outside_unchanged();
    }
}

TEST_F(LinksBelowTheDataDirectory, LinkAtTheDestinationIsReplacedNotFollowed) {
    const fs::path jar = download("backend.jar", "new jar");
    // The file link at the final part is replaced by a regular file holding the new jar; the file
    // it pointed to stays as it was.
    ASSERT_TRUE(install_file(jar, root, "x/f"));
    EXPECT_FALSE(fs::is_symlink(root / "x" / "f"));
    EXPECT_EQ(read_file(root / "x" / "f"), "new jar");

    const fs::path zip = download("c.zip", build_zip({{.name = "new.txt", .data = "new"}}));
    // The directory link at the final part becomes a real directory; the checks below find the old
    // target's files untouched.
    ASSERT_TRUE(install_archive(zip, root, "x/l"));
    EXPECT_FALSE(fs::is_symlink(root / "x" / "l"));
    EXPECT_EQ(tree(root / "x" / "l"), (std::set<std::string>{"new.txt"}));
    expect_outside_unchanged();
}

TEST_F(LinksBelowTheDataDirectory, RemovingTheOldTreeNeverFollowsALinkOut) {
    // "x" itself holds the links; replacing it removes them as links.
    const fs::path tgz = download("c.tar.gz", build_tar_gz({{.path = "v2.txt", .data = "v2"}}));
    ASSERT_TRUE(install_archive(tgz, root, "x"));
    EXPECT_EQ(tree(root / "x"), (std::set<std::string>{"v2.txt"}));
    expect_outside_unchanged();
}

TEST_F(LinksBelowTheDataDirectory, DownloadPathsAreWalkedTheSameWay) {
    // Download paths go through the same walk: a link on the way is reported with through_link set
    // and the path of that link in at.
    auto through = confined::prepare_file_below(root, "x/l/ui.zip");
    ASSERT_FALSE(through);
    EXPECT_TRUE(through.error().through_link);
    EXPECT_EQ(through.error().at, root / "x" / "l");

    ASSERT_TRUE(confined::prepare_file_below(root, "x/f"));
    // symlink_status checks the entry itself, so a link that still exists is seen even if
    // following it would find nothing or something else.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "x" / "f"))) << "the link is gone";

    // Missing parent folders are made, but the file itself is not created.
    ASSERT_TRUE(confined::prepare_file_below(root, "temp/ui.test/dir/file"));
    EXPECT_TRUE(fs::is_directory(root / "temp" / "ui.test" / "dir"));
    EXPECT_FALSE(fs::exists(root / "temp" / "ui.test" / "dir" / "file"));
    expect_outside_unchanged();
}

// Root ignores mode bits; the fault shows only for an ordinary user, so the
// body runs in a child that has dropped to "nobody" when we are root.
template <class Body>
void run_unprivileged(const fs::path& owned, Body body) {
    // Not running as root, the mode bits already apply, so the body runs in this process.
    if (::geteuid() != 0) {
        body();
        return;
    }
    constexpr uid_t NOBODY = 65534;
    // The parent gets 0755 so that nobody can reach owned, and only owned is given to nobody;
    // files the body reads elsewhere must be readable by others.
    fs::permissions(owned.parent_path(), fs::perms(0755));
    ASSERT_EQ(::chown(owned.c_str(), NOBODY, NOBODY), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Supplementary groups and the group id are dropped before the user id, because once the user
    // id is no longer root the other two calls would fail.
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
            ::_exit(77);
        }
        // An ASSERT failure in body only returns from it, so HasFailure is what brings the result
        // back to the parent.
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    // _exit in the child runs no exit handlers; the parent reads only the status.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot drop to an unprivileged user here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed; its output is above";
}

// A tar with a 0555 directory installed once; every later update failed
// with "Cannot remove …: Permission denied".
TEST(InstallArchive, ReadOnlyDirectoriesFromAnEarlierInstallDoNotBlockTheNext) {
    TempDir tmp;
    const fs::path home = tmp / "user";
    fs::create_directories(home);
    // Type '5' marks tar directory entries. Modes are kept, so v1 leaves a 0555 folder over a 0500
    // folder with 0444 files, which nobody cannot write into.
    const std::string v1 = build_tar_gz({{.path = "ro/", .type = '5', .mode = 0555},
                                         {.path = "ro/deeper/", .type = '5', .mode = 0500},
                                         {.path = "ro/deeper/f.txt", .data = "v1", .mode = 0444},
                                         {.path = "ro/g.txt", .data = "v1", .mode = 0444}});
    const std::string v2 = build_tar_gz({{.path = "v2.txt", .data = "v2"}});
    write_file(tmp / "v1.tar.gz", v1);
    write_file(tmp / "v2.tar.gz", v2);
    // The archives must be readable by nobody when the body runs unprivileged.
    fs::permissions(tmp / "v1.tar.gz", fs::perms(0644));
    fs::permissions(tmp / "v2.tar.gz", fs::perms(0644));
    run_unprivileged(home, [&] {
        const fs::path dest = home / "data" / "jre";
        auto r = install_archive(tmp / "v1.tar.gz", dest);
        ASSERT_TRUE(r) << r.error();
        // Checks that the tar mode was actually applied, so the second install really meets a
        // read-only tree.
        ASSERT_EQ(perms(dest / "ro"), 0555u);
        r = install_archive(tmp / "v2.tar.gz", dest);
        ASSERT_TRUE(r) << r.error();
        // The update replaces the whole read-only tree with the new one.
        EXPECT_EQ(tree(dest), (std::set<std::string>{"v2.txt"}));
    });
}

// What a killed run leaves in the staging area, laid out by hand: the
// recovery puts back a destination set aside and removes the rest.
TEST(RecoverInterruptedInstalls, PutsBackWhatWasSetAsideAndRemovesTheRest) {
    TempDir tmp;
    const fs::path root = tmp / "data";
    // Each stage folder holds a "destination" note, with the destination relative to root, and
    // "old" and "new" folders as the stage reached them.
    const fs::path area = root / ".install-staging";
    // Killed between the two renames of a swap: "jre" is gone, "old" holds it.
    write_file(area / "7-0" / "destination", "jre");
    write_file(area / "7-0" / "old" / "bin" / "java", "java v1");
    write_file(area / "7-0" / "new" / "bin" / "java", "java v2");
    // Killed after the swap: the new "app" is in place, the old one goes.
    write_file(area / "7-1" / "destination", "app");
    write_file(area / "7-1" / "old" / "run", "app v1");
    write_file(root / "app" / "run", "app v2");
    // Killed while unpacking, with a read-only directory already made.
    write_file(area / "7-2" / "destination", "ui/www");
    write_file(area / "7-2" / "new" / "ro" / "index.html", "partial");
    // A 0555 folder inside the partial unpack, which recovery must still be able to remove.
    fs::permissions(area / "7-2" / "new" / "ro", fs::perms(0555));
    // A note that is not a destination is never followed.
    write_file(area / "7-3" / "destination", "../outside");
    write_file(area / "7-3" / "old" / "x", "x");

    const auto lines = recover_interrupted_installs(root);
    // 7-0 had set jre aside with nothing in its place, so the old version comes back; the
    // unfinished "new" is dropped.
    EXPECT_EQ(read_file(root / "jre" / "bin" / "java"), "java v1");
    // 7-1 had already put the new app in place, so it stays and the set-aside copy goes.
    EXPECT_EQ(read_file(root / "app" / "run"), "app v2");
    EXPECT_FALSE(fs::exists(area));
    EXPECT_FALSE(fs::exists(tmp / "outside"));
    EXPECT_EQ(tree(root),
              (std::set<std::string>{"app/", "app/run", "jre/", "jre/bin/", "jre/bin/java"}));
    // Recovery returns one note per action taken; PrintToString shows them all if the count is
    // off.
    EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    // Once all is recovered, a second run finds no stages and returns nothing.
    EXPECT_TRUE(recover_interrupted_installs(root).empty()) << "nothing left to do";
}

// Regression: a stage whose set-aside destination could not be put back was
// removed anyway, and with it the only copy of that destination. It stays,
// warns at every recovery, and goes once a whole installation has taken the
// destination's place; folders removed on the way are made again.
TEST(RecoverInterruptedInstalls, KeepsWhatCannotBePutBackUntilAnInstallationTakesItsPlace) {
    TempDir tmp;
    const fs::path root = tmp / "data";
    const fs::path area = root / ".install-staging";
    // "ui/www" set aside, and a file now stands where its folder "ui" was.
    write_file(area / "7-0" / "destination", "ui/www");
    write_file(area / "7-0" / "old" / "index.html", "ui v1");
    // A file where the parent folder "ui" should be makes putting "ui/www" back fail with ENOTDIR.
    write_file(root / "ui", "a file in the way");
    // "java/lib/rt" set aside, and "java" removed since: made again.
    write_file(area / "7-1" / "destination", "java/lib/rt");
    write_file(area / "7-1" / "old" / "rt.jar", "rt v1");

    const std::string kept = "Cannot restore " + (root / "ui" / "www").string() + " from " +
                             (area / "7-0").string() +
                             " after an interrupted installation: Not a directory (os error "
                             "20); kept to try again at the next start";
    // Keeps only the warnings, so the check ignores the information notes about the other stage.
    const auto warnings = [](const std::vector<RecoveryNote>& notes) {
        std::vector<std::string> out;
        for (const auto& note : notes) {
            if (note.level == RecoveryNote::Level::Warn)
                out.push_back(note.text);
        }
        return out;
    };
    // Two starts in a row: the stage is kept and warned about each time, with the set-aside copy
    // unchanged.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(warnings(recover_interrupted_installs(root)), std::vector<std::string>{kept});
        EXPECT_EQ(read_file(area / "7-0" / "old" / "index.html"), "ui v1");
    }
    // "java/lib" was missing and was made again, so the set-aside "rt" could go back in place and
    // its stage be removed.
    EXPECT_EQ(read_file(root / "java" / "lib" / "rt" / "rt.jar"), "rt v1");
    EXPECT_FALSE(fs::exists(area / "7-1"));

    // The user clears the way: the next recovery puts it back.
    fs::remove(root / "ui");
    // With the blocking file gone the copy is restored: one note for the restore and one for
    // removing the stage.
    auto notes = recover_interrupted_installs(root);
    EXPECT_EQ(notes.size(), 2u) << "restored, stage removed";
    EXPECT_TRUE(warnings(notes).empty());
    EXPECT_EQ(read_file(root / "ui" / "www" / "index.html"), "ui v1");
    EXPECT_FALSE(fs::exists(area));

    // Kept, then a later installation takes the destination's place: the
    // set-aside copy goes with its stage.
    write_file(area / "7-2" / "destination", "ui/www");
    write_file(area / "7-2" / "old" / "index.html", "ui v1");
    fs::remove_all(root / "ui");
    write_file(root / "ui", "a file in the way");
    // Only the warning about the kept stage, which stays.
    ASSERT_EQ(recover_interrupted_installs(root).size(), 1u);
    fs::remove(root / "ui");
    write_file(tmp / "v2.zip", build_zip({{.name = "index.html", .data = "ui v2"}}));
    // A full installation now takes ui/www's place while the stage is still kept.
    ASSERT_TRUE(install_archive(tmp / "v2.zip", root, "ui/www"));
    notes = recover_interrupted_installs(root);
    ASSERT_EQ(notes.size(), 1u);
    // The stage goes with a single information note, and the new version stays.
    EXPECT_EQ(notes[0].level, RecoveryNote::Level::Info);
    EXPECT_EQ(notes[0].text,
              "Removed " + (area / "7-2").string() + " left by an interrupted installation");
    EXPECT_EQ(read_file(root / "ui" / "www" / "index.html"), "ui v2");
    EXPECT_FALSE(fs::exists(area));
}

// The launcher killed at any moment of an update: after the recovery the
// destination is the old version or the new one, whole.
TEST(RecoverInterruptedInstalls, KilledAtAnyMomentLeavesOneWholeVersion) {
    TempDir tmp;
    const fs::path root = tmp / "data";
    // 300 deflated files, each starting with the version tag, so the first two characters of any
    // file tell which version it belongs to.
    auto version = [](const std::string& tag) {
        std::vector<ZipItem> items;
        for (int i = 0; i < 300; ++i) {
            items.push_back({.name = fmt::format("lib/f{}.txt", i),
                             .data = tag + compressible(2000 + i),
                             .method = 8});
        }
        return build_zip(items);
    };
    write_file(tmp / "v1.zip", version("v1"));
    write_file(tmp / "v2.zip", version("v2"));
    ASSERT_TRUE(install_archive(tmp / "v1.zip", root, "comp"));
    int seen_v1 = 0;
    int seen_v2 = 0;
    // Each round kills the child later, from 0 ms up to 34.5 ms, to hit different moments of the
    // install.
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child exits with _exit, so nothing of the test framework runs in it.
        if (child == 0) {
            ::_exit(install_archive(tmp / "v2.zip", root, "comp") ? 0 : 1);
        }
        ::usleep(static_cast<useconds_t>(round * 1500));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        (void)recover_interrupted_installs(root);
        ASSERT_FALSE(fs::exists(root / ".install-staging"));
        const std::set<std::string> files = tree(root / "comp");
        // 301 entries: the "lib/" folder and its 300 files.
        ASSERT_EQ(files.size(), 301u);
        const std::string first = read_file(root / "comp" / "lib" / "f0.txt").substr(0, 2);
        for (int i = 0; i < 300; ++i) {
            // Each file must have the same tag as f0.txt and its own content, so a mix of versions
            // fails.
            ASSERT_EQ(read_file(root / "comp" / "lib" / fmt::format("f{}.txt", i)),
                      first + compressible(2000 + i));
        }
        if (first == "v2") {
            ++seen_v2;
            // Putting v1 back makes the next round an update from v1 to v2 again.
            ASSERT_TRUE(install_archive(tmp / "v1.zip", root, "comp"));
        } else {
            ++seen_v1;
        }
    }
    // Which version survives depends on timing, so the counts are printed, not checked.
    std::printf("killed runs left v1 %d times, v2 %d times\n", seen_v1, seen_v2);
}

TEST(InstallFile, CreatesParentsAndReplaces) {
    TempDir tmp;
    const fs::path source = tmp / "src.bin";
    write_file(source, "new content");
    fs::permissions(source, static_cast<fs::perms>(0750));
    // The two-argument form takes the full destination path; "a" and "b" do not exist yet.
    const fs::path dest = tmp / "data" / "a" / "b" / "file.jar";
    ASSERT_TRUE(install_file(source, dest));
    EXPECT_EQ(read_file(dest), "new content");
    // The installed file gets the source's mode, 0750.
    EXPECT_EQ(perms(dest), 0750u);

    write_file(source, "v2");
    fs::permissions(source, static_cast<fs::perms>(0640));
    // The old file is longer and has its own mode, so leftover bytes from it or its mode would
    // show.
    write_file(dest, "a much longer previous version");
    fs::permissions(dest, static_cast<fs::perms>(0600));
    ASSERT_TRUE(install_file(source, dest));
    EXPECT_EQ(read_file(dest), "v2");
    // The mode follows the new source, 0640, not the 0600 of the file it replaced.
    EXPECT_EQ(perms(dest), 0640u);
    EXPECT_EQ(read_file(source), "v2");  // the download is left alone
}

TEST(InstallFile, Failures) {
    TempDir tmp;
    write_file(tmp / "src", "x");
    write_file(tmp / "blocker", "a file where a directory should be");
    // A regular file stands where a parent folder must be made: ENOTDIR, naming the first folder
    // that cannot be made.
    auto r = install_file(tmp / "src", tmp / "blocker" / "sub" / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot create dir " + (tmp / "blocker" / "sub").string() +
                             ": Not a directory (os error 20)");
    // A missing source fails at the copy, and the message names both paths.
    r = install_file(tmp / "missing", tmp / "out" / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot copy " + (tmp / "missing").string() + " to " +
                             (tmp / "out" / "f").string() +
                             ": No such file or directory (os error 2)");
    fs::create_directories(tmp / "adir");
    // A directory at the destination: only the EISDIR part of the text is checked.
    r = install_file(tmp / "src", tmp / "adir");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("Is a directory (os error 21)"));
}

// A download to be removed goes once its content is in the staging area,
// before anything is flushed; until then, and on a failure before it, it
// stays for the next attempt.
TEST(SourceAfterUse, ADownloadToBeRemovedGoesOnceItsContentIsStaged) {
    struct Case {
        const char* what;
        std::string archive_name;
        std::string bytes;
        bool installs;
    } cases[] = {
        {"ZIP", "c.zip", build_zip({{.name = "new.txt", .data = "new"}}), true},
        {"tar.gz", "c.tar.gz", build_tar_gz({{.path = "new.txt", .data = "new"}}), true},
        {"damaged ZIP", "c.zip", "PK\x03\x04 not really", false},
        {"unknown kind", "c.rar", "whatever", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        const fs::path archive = s.archive(c.archive_name, c.bytes);
        // The four-argument form: root, relative destination, and Remove, so the download is
        // deleted once used.
        auto r = install_archive(archive, s.dest.parent_path(), s.dest.filename(),
                                 SourceAfterUse::Remove);
        EXPECT_EQ(r.has_value(), c.installs);
        // The download is gone exactly when the install succeeded; after a failure it stays.
        EXPECT_EQ(fs::exists(archive), !c.installs);
        if (c.installs) {
            EXPECT_EQ(read_file(s.dest / "new.txt"), "new");
        }
    }
}

// A file component's download is moved into place rather than copied: the
// installed file is the downloaded one, with its bits.
TEST(SourceAfterUse, AFileToBeRemovedIsMovedIntoPlace) {
    TempDir tmp;
    // Source and destination are both below tmp/data, so moving one to the other is a rename that
    // keeps the inode.
    const fs::path source = tmp / "data" / "temp" / "backend.jar";
    const fs::path dest = tmp / "data" / "java" / "electron-backend.jar";
    write_file(source, "v2");
    fs::permissions(source, static_cast<fs::perms>(0640));
    write_file(dest, "a much longer previous version");
    struct stat downloaded {};
    ASSERT_EQ(::stat(source.c_str(), &downloaded), 0);
    ASSERT_TRUE(
        install_file(source, tmp / "data", "java/electron-backend.jar", SourceAfterUse::Remove));
    struct stat installed {};
    ASSERT_EQ(::stat(dest.c_str(), &installed), 0);
    // The same inode proves the download was moved into place instead of copied.
    EXPECT_EQ(installed.st_ino, downloaded.st_ino);
    EXPECT_EQ(read_file(dest), "v2");
    // The downloaded file's 0640 mode comes along with it.
    EXPECT_EQ(perms(dest), 0640u);
    EXPECT_FALSE(fs::exists(source));
}

// What is staged stays beside the installed version until it commits:
// up to then, and when it is dropped instead, the destination is exactly as
// it was, and the staging area goes either way.
TEST(StagedInstall, DestinationChangesOnlyAtTheCommit) {
    for (const bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "committed" : "dropped");
        Scene s;
        const fs::path data = s.dest.parent_path();
        write_file(s.dest / "old.txt", "old");
        write_file(data / "java" / "electron-backend.jar", "jar v1");
        auto zip = s.archive("c.zip", build_zip({{.name = "new.txt", .data = "new"}}));
        const fs::path jar = s.archive("backend.jar", "jar v2");
        {
            // Both stages are made before either commits; while they exist the destination still
            // holds the old files.
            auto staged_tree = stage_archive(zip, data, s.dest.filename());
            auto staged_file = stage_file(jar, data, "java/electron-backend.jar");
            ASSERT_TRUE(staged_tree) << staged_tree.error();
            ASSERT_TRUE(staged_file) << staged_file.error();
            EXPECT_EQ(read_file(s.dest / "old.txt"), "old");
            EXPECT_EQ(read_file(data / "java" / "electron-backend.jar"), "jar v1");
            // Without commit, the stages are dropped when they leave this scope.
            if (commits) {
                ASSERT_TRUE(staged_tree->commit());
                ASSERT_TRUE(staged_file->commit());
            }
        }
        // After the scope ends, each destination is either wholly new or wholly old.
        EXPECT_EQ(tree(s.dest),
                  commits ? std::set<std::string>{"new.txt"} : std::set<std::string>{"old.txt"});
        EXPECT_EQ(read_file(data / "java" / "electron-backend.jar"), commits ? "jar v2" : "jar v1");
        // The shared staging folder is gone in both outcomes.
        EXPECT_FALSE(fs::exists(data / ".install-staging"));
    }
}

// The workflow stages the next component while the one before commits on
// another thread, and a stage that goes removes the staging area once it is
// empty: possibly just as the other thread makes its stage in it. Two
// threads staging and dropping as fast as they can meet there often.
TEST(StagedInstall, StagingWhileAnotherStageGoesLosesNeither) {
    Scene s;
    const fs::path data = s.dest.parent_path();
    auto zip = s.archive("c.zip", build_zip({{.name = "a.txt", .data = "a"}}));
    // Each stage lives only until the end of its if statement, so every round stages and drops one
    // archive.
    auto stage_and_drop = [&](const char* destination, std::vector<std::string>& failures) {
        for (int round = 0; round < 300; ++round) {
            // Only the error text of a failed stage is kept.
            if (auto staged = stage_archive(zip, data, destination); !staged) {
                failures.push_back(staged.error());
            }
        }
    };
    // Each thread writes only its own vector, so no container is shared between them.
    std::vector<std::string> one_failed;
    std::vector<std::string> two_failed;
    std::thread other([&] { stage_and_drop("one", one_failed); });
    stage_and_drop("two", two_failed);
    other.join();
    EXPECT_THAT(one_failed, ::testing::IsEmpty());
    EXPECT_THAT(two_failed, ::testing::IsEmpty());
    // Once both threads are done, the staging folder has been removed.
    EXPECT_FALSE(fs::exists(data / ".install-staging"));

    // And a commit on one thread beside staging on the other.
    auto first = stage_archive(zip, data, "one");
    ASSERT_TRUE(first) << first.error();
    Status first_done;
    // first commits on the other thread while the main thread stages "two".
    std::thread committing([&] { first_done = first->commit(); });
    auto second = stage_archive(zip, data, "two");
    committing.join();
    // Both must succeed, and both commits put their files in place.
    ASSERT_TRUE(first_done) << first_done.error();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(second->commit());
    EXPECT_EQ(read_file(data / "one" / "a.txt"), "a");
    EXPECT_EQ(read_file(data / "two" / "a.txt"), "a");
    // With every stage committed, the staging area is removed again.
    EXPECT_FALSE(fs::exists(data / ".install-staging"));
}

TEST(StagedInstall, NestedDestinations) {
    struct Case {
        const char* a;
        const char* b;
        bool nested;
    } cases[] = {
        {"java", "java/electron-backend.jar", true},
        {"java/electron-backend.jar", "java", true},
        {"jre", "jre", true},
        {"app/./x", "app", true},
        {"java", "javafx", false},
        {"java/a.jar", "java/b.jar", false},
        {"jre", "app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(nested(c.a, c.b), c.nested);
    }
}

}  // namespace
}  // namespace zel::installer
