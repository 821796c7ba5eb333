// gzip-compressed tar installation: entry paths, links and the destination's
// boundary, replacement, directory metadata, failures, and the executable
// marking that follows; plus mark_executables on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/component_install.h"
#include "support/gzip.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel::installer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zel::testing::build_tar_gz;
using zel::testing::mode_of;
using zel::testing::read_file;
using zel::testing::TarItem;
using zel::testing::TempDir;
using zel::testing::write_file;

// Keeps the permission, set-id and sticky bits of `mode_of` and drops the file-type bits.
unsigned perms(const fs::path& p) {
    return static_cast<unsigned>(mode_of(p)) & 07777;
}

// Lists paths relative to `root` and does not follow links.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Only real directories get a trailing "/". A symlink to a directory is listed under its
        // plain name.
        if (it->is_directory() && !it->is_symlink()) {
            rel += "/";
        }
        out.insert(rel);
    }
    return out;
}

// Each Scene has its own temporary folder. `dest` is tmp/data/jre, and `outside` is tmp/outside,
// which a link to "../../outside" from `dest` reaches.
struct Scene {
    TempDir tmp;
    fs::path dest = tmp / "data" / "jre";
    fs::path outside = tmp / "outside";
    // secret.txt begins with "#!", so executable marking would make it 0755 if extraction ever
    // wrote into `outside`. expect_outside_untouched checks that it did not.
    Scene() { write_file(outside / "secret.txt", "#!/bin/sh\nsecret\n"); }
    // The archive is written under tmp/dl, apart from `dest`, and installed from there. `name`
    // lets a caller change its file name.
    Status install(const std::vector<TarItem>& entries, std::string name = "c.tar.gz") {
        const fs::path archive = tmp / "dl" / name;
        write_file(archive, build_tar_gz(entries));
        return install_archive(archive, dest);
    }
    void expect_outside_untouched() {
        EXPECT_EQ(tree(outside), (std::set<std::string>{"secret.txt"}));
        EXPECT_EQ(read_file(outside / "secret.txt"), "#!/bin/sh\nsecret\n");
        EXPECT_NE(perms(outside / "secret.txt"), 0755u);
    }
};

// Any path whose ".." climbs above the root is skipped whole; neither "x" nor "y" nor a directory
// "a" appears. A leading "/" is dropped, "." components vanish, and the "./" directory entry for
// the root adds nothing to the tree.
TEST(TarExtraction, PathsAreSanitizedAndDotDotEntriesSkipped) {
    Scene s;
    auto r = s.install({{.path = "../x", .data = "escaped"},
                        {.path = "a/../../y", .data = "escaped"},
                        {.path = "/abs/file.txt", .data = "abs"},
                        {.path = "./dot/./f.txt", .data = "dot"},
                        {.path = "./", .type = '5', .mode = 0700},
                        {.path = "plain.txt", .data = "plain"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tree(s.dest),
              (std::set<std::string>{"abs/", "abs/file.txt", "dot/", "dot/f.txt", "plain.txt"}));
    // The skipped entries did not land one level above `dest` or in the temporary folder itself.
    EXPECT_FALSE(fs::exists(s.tmp / "data" / "x"));
    EXPECT_FALSE(fs::exists(s.tmp / "x"));
    EXPECT_FALSE(fs::exists(s.tmp / "y"));
}

// One archive covers the recorded directory and file modes, modification times, a relative and an
// absolute symlink, a hard link and a FIFO entry.
TEST(TarExtraction, ModesTimesAndLinksAsRecorded) {
    Scene s;
    auto r = s.install({
        {.path = "bin/", .type = '5', .mode = 0750, .mtime = 1500000000},
        {.path = "bin/tool", .data = "plain text", .mode = 04755, .mtime = 1400000000},
        {.path = "lib/data.txt", .data = "data", .mode = 0600},
        {.path = "lib/alias", .type = '2', .link = "data.txt"},
        {.path = "lib/hard", .type = '1', .link = "lib/data.txt"},
        {.path = "abs-link", .type = '2', .link = "/nonexistent/anywhere"},
        {.path = "fifo", .type = '6'},
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(perms(s.dest / "bin"), 0750u);
    EXPECT_EQ(perms(s.dest / "bin" / "tool"), 0755u);  // set-user-ID dropped
    EXPECT_EQ(perms(s.dest / "lib" / "data.txt"), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat((s.dest / "bin" / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1400000000);
    ASSERT_EQ(::stat((s.dest / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);  // applied after its files were written
    EXPECT_EQ(fs::read_symlink(s.dest / "lib" / "alias"), "data.txt");
    EXPECT_EQ(fs::read_symlink(s.dest / "abs-link"), "/nonexistent/anywhere");
    // The hard link's target is named from the archive root (lib/data.txt), whereas the symlink's
    // target is relative to its own folder.
    EXPECT_TRUE(fs::equivalent(s.dest / "lib" / "hard", s.dest / "lib" / "data.txt"));
    // symlink_status sees any entry at all, even a dangling link, so this proves the FIFO entry
    // left nothing behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.dest / "fifo")));
}

// Each name is read back through the same byte strings it was written with. A match shows that no
// conversion happened on the way.
TEST(TarExtraction, NonAsciiNamesKeepTheirBytes) {
    Scene s;
    auto r = s.install({{.path = "d\xc3\xa4/\xc3\xb6.txt", .data = "utf-8"},
                        {.path = "raw\xff.bin", .data = "latin-1 byte"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(s.dest / "d\xc3\xa4" / "\xc3\xb6.txt"), "utf-8");
    EXPECT_EQ(read_file(s.dest / "raw\xff.bin"), "latin-1 byte");
}

// The read-only directory entries come before the file that goes below them. The test expects the
// file to be written and both modes to end up as recorded.
TEST(TarExtraction, ReadOnlyDirectoryEntryBeforeItsFiles) {
    Scene s;
    auto r = s.install({{.path = "ro/", .type = '5', .mode = 0555},
                        {.path = "ro/sub/", .type = '5', .mode = 0500},
                        {.path = "ro/sub/f.txt", .data = "f"},
                        {.path = "ro/empty/", .type = '5', .mode = 0700}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(s.dest / "ro" / "sub" / "f.txt"), "f");
    EXPECT_EQ(perms(s.dest / "ro"), 0555u);
    EXPECT_EQ(perms(s.dest / "ro" / "sub"), 0500u);
    EXPECT_TRUE(fs::is_directory(s.dest / "ro" / "empty"));
}

// Two million repeats of one directory entry (4.4 MB of tar.gz) were all
// kept until the end; now one is, and the first entry's mode and time still
// win as they did.
TEST(TarExtraction, RepeatedDirectoryEntriesAreAppliedOnce) {
    Scene s;
    // The first entry gives mode 0750 and a time. Every repeat asks for 0700 without a time and
    // must not override it.
    std::vector<TarItem> items = {{.path = "d/", .type = '5', .mode = 0750, .mtime = 1500000000}};
    for (int i = 0; i < 1000; ++i) {
        // The repeats alternate between "./d/" and "d", 500 of each; both spellings name the same
        // directory.
        items.push_back({.path = i % 2 == 0 ? "./d/" : "d", .type = '5', .mode = 0700});
    }
    items.push_back({.path = "d/f.txt", .data = "f"});
    auto r = s.install(items);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(s.dest / "d" / "f.txt"), "f");
    EXPECT_EQ(perms(s.dest / "d"), 0750u);
    struct stat st {};
    ASSERT_EQ(::stat((s.dest / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
}

// The second a.txt replaces the first. A regular file with the same name as an earlier symlink
// replaces the link instead of writing through it to secret.txt.
TEST(TarExtraction, FilesReplaceFilesAndLinks) {
    Scene s;
    auto r = s.install({{.path = "a.txt", .data = "first"},
                        {.path = "a.txt", .data = "second"},
                        {.path = "s", .type = '2', .link = s.outside / "secret.txt"},
                        {.path = "s", .data = "replaces the link"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(s.dest / "a.txt"), "second");
    // The name now holds a regular file, and the checks after it show the link's target was not
    // written.
    EXPECT_FALSE(fs::is_symlink(s.dest / "s"));
    EXPECT_EQ(read_file(s.dest / "s"), "replaces the link");
    s.expect_outside_untouched();
}

// Entries under lnk/ land under real/, including the folder "deeper" that exists only once it is
// created through the link.
TEST(TarExtraction, LinksInsideTheTreeAreFollowed) {
    Scene s;
    // Directory entries come last, so the link's target exists here only
    // because a file made it.
    auto r = s.install({{.path = "real/", .type = '5'},
                        {.path = "real/first.txt", .data = "1"},
                        {.path = "lnk", .type = '2', .link = "real"},
                        {.path = "lnk/f.txt", .data = "through the link"},
                        {.path = "lnk/deeper/g.txt", .data = "g"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(s.dest / "real" / "f.txt"), "through the link");
    EXPECT_EQ(read_file(s.dest / "real" / "deeper" / "g.txt"), "g");
}

// Every case tries to reach `outside`, either through a link or through a ".." in a hard link's
// target.
TEST(TarExtraction, NothingLandsOutsideTheDestination) {
    struct Case {
        const char* what;
        std::vector<TarItem> entries;
    };
    Scene probe;  // for the outside path only
    std::vector<Case> cases = {
        {"file through absolute symlink",
         {{.path = "esc", .type = '2', .link = "OUTSIDE"},
          {.path = "esc/evil.txt", .data = "evil"}}},
        {"new directory through relative symlink",
         {{.path = "esc", .type = '2', .link = "../../outside"},
          {.path = "esc/newdir/evil.txt", .data = "evil"}}},
        {"symlink through symlink",
         {{.path = "esc", .type = '2', .link = "OUTSIDE"},
          {.path = "esc/l", .type = '2', .link = "/"}}},
        {"hard link through symlink",
         {{.path = "esc", .type = '2', .link = "OUTSIDE"},
          {.path = "h", .type = '1', .link = "esc/secret.txt"}}},
        {"hard link with dot-dot",
         {{.path = "h", .type = '1', .link = "../../outside/secret.txt"}}},
        {"directory entry through symlink",
         {{.path = "esc", .type = '2', .link = "OUTSIDE"}, {.path = "esc/d/", .type = '5'}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        for (auto& e : c.entries) {
            // A link given as "OUTSIDE" receives this scene's own outside path, which exists only
            // once the scene has been built.
            if (e.link == "OUTSIDE") {
                e.link = s.outside.string();
            }
        }
        auto r = s.install(c.entries);
        ASSERT_FALSE(r);
        // Every case must fail with the same text naming `dest`. The outside folder must keep
        // exactly its one file, with unchanged content and a mode other than 0755.
        EXPECT_EQ(r.error(),
                  "Cannot extract tar.gz: trying to unpack outside of destination path: " +
                      s.dest.string());
        s.expect_outside_untouched();
    }
}

// Each damage gives a different message, so only the shared prefix is checked.
TEST(TarExtraction, DamagedArchivesFail) {
    const std::string good = build_tar_gz({{.path = "a.txt", .data = std::string(100000, 'a')}});
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not gzip", "this is not a gzip stream at all, just some text"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"corrupted",
         [&] {
             // Bytes 20 through 39 are altered, and the first 20 bytes of the stream are kept as
             // they were.
             std::string b = good;
             for (std::size_t i = 20; i < 40; ++i)
                 b[i] = static_cast<char>(b[i] ^ 0x5A);
             return b;
         }()},
        {"gzip of plain text",
         [] {
             // A gzip stream whose content is no tar.
             return build_tar_gz({}).substr(0, 10) + std::string(100, '\0');
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        const fs::path archive = s.tmp / "c.tgz";
        write_file(archive, c.bytes);
        auto r = install_archive(archive, s.dest);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), StartsWith("Cannot extract tar.gz: "));
    }
}

// The tar header is built by hand with a valid checksum. That way the refusal can come only from
// the missing gzip layer.
TEST(TarExtraction, UncompressedTarIsRefused) {
    Scene s;
    // A tar that is not gzip-compressed, named as if it were.
    const fs::path archive = s.tmp / "plain.tgz";
    // Three 512-byte records: one header record and two zero records.
    std::string tar(1024 * 3, '\0');
    std::memcpy(tar.data(), "f.txt", 5);
    std::memcpy(tar.data() + 100, "0000644", 7);
    std::memcpy(tar.data() + 124, "00000000000", 11);
    std::memcpy(tar.data() + 136, "00000000000", 11);
    tar[156] = '0';
    std::memcpy(tar.data() + 257,
                "ustar\0"
                "00",
                8);
    // During summing, the 8-byte checksum field counts as spaces. The sum of all 512 header bytes
    // is then written as six octal digits and a NUL, and byte 155 stays a space.
    std::memset(tar.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(tar[i]);
    std::snprintf(tar.data() + 148, 8, "%06o", sum);
    write_file(archive, tar);
    auto r = install_archive(archive, s.dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot extract tar.gz: invalid gzip header");
}

// Files are marked by their first bytes, not by their names or recorded modes. The script and the
// file with a binary signature become 0755, while the text file and the bare "#!" keep their
// recorded modes.
TEST(TarExtraction, MarksExecutablesAfterwards) {
    Scene s;
    auto r = s.install({{.path = "bin/run.sh", .data = "#!/bin/sh\necho hi\n", .mode = 0644},
                        {.path = "bin/java", .data = "\xcf\xfa\xed\xfe rest", .mode = 0600},
                        {.path = "lib/readme.txt", .data = "just text", .mode = 0640},
                        {.path = "lib/tiny", .data = "#!", .mode = 0644}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(perms(s.dest / "bin" / "run.sh"), 0755u);
    EXPECT_EQ(perms(s.dest / "bin" / "java"), 0755u);
    EXPECT_EQ(perms(s.dest / "lib" / "readme.txt"), 0640u);
    EXPECT_EQ(perms(s.dest / "lib" / "tiny"), 0644u);
}

// Writes `v` in octal into the `width` bytes at `at`, NUL-terminated when
// it leaves room (GNU fills all 12 bytes of a large size).
void put_octal(std::string& h, std::size_t at, std::size_t width, std::uint64_t v) {
    // Pads to width - 1 digits. For example, 0644 in width 8 becomes "0000644" followed by a NUL.
    // A value that needs more digits widens the string, and if it fills the whole width, no NUL is
    // left.
    std::string digits = fmt::format("{:0{}o}", v, width - 1);
    ASSERT_LE(digits.size(), width);
    digits.resize(width, '\0');
    std::copy(digits.begin(), digits.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
}

// A 512-byte tar header with the fields an entry needs; `gnu` writes GNU's
// magic, under which the old sparse map and the real size live.
std::string tar_header(const std::string& name, std::uint64_t size, char type, bool gnu = false,
                       const std::function<void(std::string&)>& more = {}) {
    // uid and gid are 0 and the time is fixed. `more` runs before the checksum is computed, so the
    // fields it sets are included in the checksum.
    std::string h(512, '\0');
    std::copy(name.begin(), name.end(), h.begin());
    put_octal(h, 100, 8, 0644);
    put_octal(h, 108, 8, 0);
    put_octal(h, 116, 8, 0);
    put_octal(h, 124, 12, size);
    put_octal(h, 136, 12, 1600000000);
    h[156] = type;
    const std::string magic = gnu ? std::string("ustar  \0", 8)
                                  : std::string(
                                        "ustar\0"
                                        "00",
                                        8);
    std::copy(magic.begin(), magic.end(), h.begin() + 257);
    if (more) {
        more(h);
    }
    // The sum is written into the first 7 bytes of the 8-byte field: six digits and a NUL. Byte
    // 155 keeps the space written here.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    put_octal(h, 148, 7, sum);
    return h;
}

// Rounds the size up to whole 512-byte records with NULs. For example, 0 stays 0, 1 becomes 512,
// and 512 stays 512.
std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// A GNU sparse entry ('S') whose map lists `pieces` (offset, length) and
// whose file is `real_size` bytes long; its data is the pieces' bytes.
std::string gnu_sparse(const std::string& name, std::uint64_t real_size,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pieces,
                       char fill) {
    // The size field holds only the total of the stored pieces. Each map entry takes 24 bytes from
    // offset 386 (a 12-byte offset, then a 12-byte length), and the real size goes at 483.
    std::uint64_t data = 0;
    for (const auto& piece : pieces)
        data += piece.second;
    std::string tar = tar_header(name, data, 'S', true, [&](std::string& h) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            put_octal(h, 386 + 24 * i, 12, pieces[i].first);
            put_octal(h, 386 + 24 * i + 12, 12, pieces[i].second);
        }
        put_octal(h, 483, 12, real_size);
    });
    return tar + padded(std::string(data, fill));
}

// A 164-byte tar.gz held a 60 GB sparse file: its holes were read byte by
// byte for 90 s. A file with holes is refused before anything is written;
// one whose map covers it whole is an ordinary file.
TEST(TarExtractionFault6, SparseFilesWithHolesAreRefused) {
    // Two zero records end the archive.
    const std::string end(1024, '\0');
    {
        Scene s;
        const fs::path archive = s.tmp / "dl" / "c.tar.gz";
        write_file(
            archive,
            testing::gzip(gnu_sparse("big", 60'000'000'000, {{59'999'999'488, 512}}, 'x') + end));
        auto r = install_archive(archive, s.dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Cannot extract tar.gz: failed to unpack `" +
                                 (s.dest / "big").string() +
                                 "`: sparse files are not supported (60000000000 bytes, 512 of "
                                 "them data)");
        // The refusal leaves no file at that path.
        EXPECT_FALSE(fs::exists(s.dest / "big"));
    }
    {
        Scene s;
        const fs::path archive = s.tmp / "dl" / "c.tar.gz";
        // A single piece covering all 5 bytes leaves no hole, so the entry installs as an ordinary
        // file.
        write_file(archive, testing::gzip(gnu_sparse("whole", 5, {{0, 5}}, 'w') + end));
        auto r = install_archive(archive, s.dest);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(s.dest / "whole"), "wwwww");
    }
}

// libarchive stops without a text of its own where the archive ends inside
// what a header announced; that read "unknown error".
TEST(TarExtractionFault9, TruncatedExtendedHeadersSaySo) {
    // Each archive ends inside the records that its header's announced data occupies. The pax
    // header gives 29 of the 90 announced bytes. The global header gives 4 bytes of the 512-byte
    // record its 1 byte occupies. The long name gives 100 of 3000 bytes. No end records follow in
    // any case.
    const struct {
        const char* what;
        std::string tar;
    } cases[] = {
        {"pax header cut short",
         tar_header("PaxHeaders/a", 90, 'x') + "30 path=aaaaaaaaaaaaaaaaaaaa\n"},
        {"global pax header cut short", tar_header("global", 1, 'g') + "0 X="},
        {"long name cut short",
         tar_header("././@LongLink", 3000, 'L', true) + std::string(100, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        const fs::path archive = s.tmp / "dl" / "c.tar.gz";
        write_file(archive, testing::gzip(c.tar));
        auto r = install_archive(archive, s.dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "Cannot extract tar.gz: Truncated tar archive: it ends inside a header or the "
                  "extended data a header announced");
    }
}

// Each head becomes a 0600 file, and a single mark_executables call then runs over the folder.
// Exactly the rows marked true must become 0755. The "#!" rows show that "#!" plus two bytes is
// marked while "#!" alone or plus one byte is not.
TEST(MarkExecutables, SignatureTable) {
    struct Case {
        std::string head;
        bool marked;
    } cases[] = {
        {"\xce\xfa\xed\xfe", true},
        {"\xcf\xfa\xed\xfe....", true},
        {"\xfe\xed\xfa\xcf", true},
        {"\xca\xfe\xba\xbe", true},
        {"\x7f"
         "ELF\x02\x01",
         true},
        {"#!/x", true},
        {"#!  ", true},
        {"\xfe\xed\xfa\xce", false},  // 32-bit big-endian
        {"#!", false},
        {"#!x", false},
        {"\x7f"
         "EL",
         false},
        {"", false},
        {"text file", false},
        {"\xcf\xfa\xed\xfd", false},
    };
    TempDir tmp;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path f = tmp / ("f" + std::to_string(i));
        write_file(f, cases[i].head);
        // The mode is set explicitly so that the starting mode does not depend on the umask.
        fs::permissions(f, static_cast<fs::perms>(0600));
    }
    mark_executables(tmp.path());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(perms(tmp / ("f" + std::to_string(i))), cases[i].marked ? 0755u : 0600u);
    }
}

// `loop` and `self` form cycles, `out` points at an ELF file outside the tree, and `dangling`
// points at nothing. Only the real script is marked. The walk still ends, and the outside file
// keeps 0644.
TEST(MarkExecutables, LinksAreNeitherFollowedNorMarked) {
    TempDir tmp;
    const fs::path root = tmp / "tree";
    const fs::path outside = tmp / "outside.bin";
    write_file(outside,
               "\x7f"
               "ELF outside");
    fs::permissions(outside, static_cast<fs::perms>(0644));
    write_file(root / "a" / "b" / "script", "#!/bin/sh\n");
    fs::permissions(root / "a" / "b" / "script", static_cast<fs::perms>(0644));
    fs::create_directory_symlink("..", root / "a" / "b" / "loop");
    fs::create_directory_symlink(root, root / "a" / "self");
    fs::create_symlink(outside, root / "a" / "out");
    fs::create_symlink(root / "missing", root / "dangling");
    // The FIFO is made before the walk. mark_executables must still return, and the FIFO's 0644
    // must stay unchanged.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    mark_executables(root);
    EXPECT_EQ(perms(root / "a" / "b" / "script"), 0755u);
    EXPECT_EQ(perms(outside), 0644u);
    EXPECT_EQ(perms(root / "fifo"), 0644u);
    mark_executables(tmp / "does-not-exist");  // silently nothing
}

}  // namespace
}  // namespace zel::installer
