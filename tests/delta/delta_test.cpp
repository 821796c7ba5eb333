// Delta packages: the tree rebuilt from an installed tree and a delta equals
// what the installer unpacks from the new archive, for the changes an update
// brings; and a delta that does not fit what is installed, or a hostile one,
// is refused with the installed tree untouched and no staging left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "delta/delta.h"
#include "delta_maker/delta_maker.h"
#include "installer/component_install.h"
#include "installer/installed_files.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel::installer {
namespace {

using ::testing::HasSubstr;
using zel::testing::build_tar_gz;
using zel::testing::noise;
using zel::testing::read_file;
using zel::testing::TarItem;
using zel::testing::TempDir;
using zel::testing::write_file;

// One entry as a user would compare it: kind, permission bits, contents or
// link target, modification time.
struct Seen {
    // One of 'd' for a directory, 'l' for a symbolic link or 'f' for anything else; snapshot
    // replaces the '?' it starts with in every case.
    char kind;
    // Permission bits only (st_mode & 07777), so a file and a directory with the same bits compare
    // equal here and only kind tells them apart; set to 0 for links.
    unsigned mode;
    std::string content;
    // Whole seconds from lstat, so two trees that differ only in nanoseconds compare equal through
    // Seen.
    long long mtime;
    // The defaulted comparison checks all four fields, which lets the tests compare whole trees as
    // maps of Seen.
    bool operator==(const Seen&) const = default;
};

// Lets gtest print differing entries readably; the mode is shown in octal, e.g. "f 644 \"bravo\n\"
// 0", and the stream is put back to decimal before the time.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.kind << " " << std::oct << s.mode << std::dec << " \"" << s.content << "\" "
              << s.mtime;
}

// Walks every entry below root, but not root itself, keyed by its path relative to root. Because
// std::map is ordered, two snapshots compare equal regardless of the order the directory walk
// visits entries.
std::map<std::string, Seen> snapshot(const fs::path& root) {
    std::map<std::string, Seen> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void; lstat is used so links are described, not followed.
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        Seen seen{'?', static_cast<unsigned>(st.st_mode & 07777), "", st.st_mtime};
        if (S_ISDIR(st.st_mode)) {
            seen.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            // A link gets mode 0 so its own permission bits never take part in a comparison; its
            // content is the target text as stored, e.g. "a.txt" for lib/current in BASE.
            seen = {'l', 0, fs::read_symlink(it->path()).native(), st.st_mtime};
        } else {
            seen.kind = 'f';
            // Regular files are compared by their full contents, so large trees cost a full read
            // per snapshot.
            seen.content = read_file(it->path());
        }
        // emplace keeps the first value for a key; each relative path is visited once, so no entry
        // is dropped.
        out.emplace(fs::relative(it->path(), root).native(), seen);
    }
    return out;
}

// Lays out one temporary directory: data/ is the install root holding the component "app", ref/
// holds the reference installs v1 and v2, dl/ the archives and app.delta the package under test.
struct Scene {
    TempDir tmp;
    // Passed as the install root; with the component name "app" the installer's tree lands at
    // root/app, which is `installed`.
    fs::path root = tmp / "data";
    fs::path installed = root / "app";
    fs::path reference = tmp / "ref";
    fs::path delta_file = tmp / "app.delta";

    // Builds a tar.gz from the items and writes it to tmp/dl/<name>.tar.gz, e.g. archive("v1",
    // ...) gives tmp/dl/v1.tar.gz.
    fs::path archive(const std::string& name, const std::vector<TarItem>& items) {
        const fs::path path = tmp / "dl" / (name + ".tar.gz");
        write_file(path, build_tar_gz(items));
        return path;
    }
    // v1 installed; v1 and v2 unpacked by the installer for the publisher;
    // the delta from one to the other made.
    delta_maker::MakeStats prepare(const std::vector<TarItem>& v1, const std::vector<TarItem>& v2) {
        const fs::path a1 = archive("v1", v1);
        const fs::path a2 = archive("v2", v2);
        // The tree the delta is applied to, installed the same way a user would have it.
        EXPECT_TRUE(install_archive(a1, root, "app"));
        // The reference copies are unpacked by the same installer, so the expected v2 tree is
        // exactly what a fresh install of v2 produces, times and modes included.
        EXPECT_TRUE(install_archive(a1, reference, "v1"));
        EXPECT_TRUE(install_archive(a2, reference, "v2"));
        // keep_times puts modification times into the delta, which the round-trip snapshots
        // compare.
        auto made = delta_maker::make_tree(reference / "v1", reference / "v2", delta_file,
                                           {.keep_times = true});
        EXPECT_TRUE(made) << made.error();
        // On failure the EXPECT above is recorded and zeroed stats are returned, so callers that
        // check counts see failures rather than crash.
        return made.value_or(delta_maker::MakeStats{});
    }
    bool staging_left() const {
        // symlink_status so a staging entry that is a link, even a dangling one, still counts as
        // left behind.
        return fs::exists(fs::symlink_status(root / std::string(config::STAGING_DIR_NAME)));
    }
};

// Version 1 of the app: tar type '5' marks a directory and '2' a symbolic link, per the tar
// format; lib/current points at a.txt and keep.txt carries a fixed time the sharing cases rely on.
const std::vector<TarItem> BASE = {
    {.path = "bin/", .type = '5', .mode = 0755, .mtime = 1500000000},
    {.path = "bin/tool", .data = "#!/bin/sh\necho tool\n", .mode = 0755},
    {.path = "lib/", .type = '5', .mode = 0755},
    {.path = "lib/a.txt", .data = "alpha alpha alpha alpha\n", .mode = 0644},
    {.path = "lib/b.txt", .data = "bravo\n", .mode = 0600},
    {.path = "lib/current", .type = '2', .link = "a.txt"},
    {.path = "keep.txt", .data = "unchanged\n", .mtime = 1400000000},
};

// Takes the list by value and returns a changed copy: paths in `removed` go first, then each
// change replaces the item with the same path in place or is appended. For example with(BASE,
// {{.path = "lib/a.txt", ...}}) keeps seven items with the fourth replaced, while
// FileBecomesDirectory removes "keep.txt" and appends "keep.txt/", a different path string.
std::vector<TarItem> with(std::vector<TarItem> items, const std::vector<TarItem>& changes,
                          const std::vector<std::string>& removed = {}) {
    std::erase_if(items, [&](const TarItem& i) {
        return std::find(removed.begin(), removed.end(), i.path) != removed.end();
    });
    for (const TarItem& c : changes) {
        auto at = std::find_if(items.begin(), items.end(),
                               [&](const TarItem& i) { return i.path == c.path; });
        if (at != items.end()) {
            *at = c;
        } else {
            items.push_back(c);
        }
    }
    return items;
}

// `name` becomes the test's name suffix through the naming lambda of the instantiation, so it must
// be a valid gtest identifier.
struct RoundTrip {
    const char* name;
    std::vector<TarItem> v2;
};

class DeltaRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Each case starts from BASE installed, applies the delta to v2 and expects the installed tree to
// match a fresh install of v2 entry by entry, with no staging directory left at the root.
TEST_P(DeltaRoundTrip, RebuiltTreeEqualsFreshInstall) {
    Scene s;
    s.prepare(BASE, GetParam().v2);
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(snapshot(s.installed), snapshot(s.reference / "v2"));
    EXPECT_FALSE(s.staging_left());
}

// Covers content edits, additions, removals and a rename whose old and new contents match, mode
// changes on a directory and files, link targets changed (including an absolute one), a file
// turned into a link, a link into a file and a file into a directory, an empty directory with its
// own time, a time-only change and no change at all.
INSTANTIATE_TEST_SUITE_P(
    Changes, DeltaRoundTrip,
    ::testing::Values(
        RoundTrip{"OneFileChanged",
                  with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"}})},
        RoundTrip{"AddedRemovedRenamed",
                  with(BASE,
                       {{.path = "lib/new.txt", .data = "brand new\n"},
                        {.path = "docs/", .type = '5', .mode = 0750},
                        {.path = "docs/keep-renamed.txt", .data = "unchanged\n"}},
                       {"keep.txt", "lib/b.txt"})},
        RoundTrip{
            "ModesChanged",
            with(BASE, {{.path = "bin/", .type = '5', .mode = 0700},
                        {.path = "lib/b.txt", .data = "bravo\n", .mode = 0640},
                        {.path = "bin/tool", .data = "#!/bin/sh\necho tool\n", .mode = 0700}})},
        RoundTrip{"LinkChanged",
                  with(BASE, {{.path = "lib/current", .type = '2', .link = "b.txt"},
                              {.path = "lib/b.txt", .type = '2', .link = "a.txt"},
                              {.path = "keep.txt", .type = '2', .link = "/opt/elsewhere"}})},
        RoundTrip{"LinkBecomesFile",
                  with(BASE, {{.path = "lib/current", .data = "was a link\n", .mode = 0644}})},
        RoundTrip{"FileBecomesDirectory", with(BASE,
                                               {{.path = "keep.txt/", .type = '5', .mode = 0755},
                                                {.path = "keep.txt/inside", .data = "unchanged\n"}},
                                               {"keep.txt"})},
        RoundTrip{"EmptyDirectory",
                  with(BASE, {{.path = "empty/", .type = '5', .mode = 0711, .mtime = 1300000000}})},
        RoundTrip{"OnlyTimesChanged",
                  with(BASE, {{.path = "keep.txt", .data = "unchanged\n", .mtime = 1700000000}})},
        RoundTrip{"UnchangedTree", BASE}),
    [](const auto& info) { return std::string(info.param.name); });

// A 1 MiB file gets five bytes replaced at offset 300000 and a tail appended, a second 1 MiB file
// is renamed, and lib/a.txt is removed.
TEST(Delta, ChangedLargeFileIsPatchedNotShipped) {
    Scene s;
    const std::string big = noise(1 << 20, 1);
    std::string changed = big;
    changed.replace(300000, 5, "PATCH");
    changed += "appended tail";
    const std::string other = noise(1 << 20, 2);
    auto made = s.prepare(
        with(BASE,
             {{.path = "lib/big.bin", .data = big}, {.path = "lib/other.bin", .data = other}}),
        with(BASE,
             {{.path = "lib/big.bin", .data = changed}, {.path = "lib/moved.bin", .data = other}},
             {"lib/a.txt"}));
    // big.bin is the only patched file; bin/tool, lib/b.txt, keep.txt and lib/moved.bin are the
    // four unchanged files, moved.bin found by its content under the old name other.bin.
    EXPECT_EQ(made.patched, 1u);
    EXPECT_EQ(made.whole, 0u);
    EXPECT_EQ(made.unchanged, 4u);  // moved.bin taken from other.bin
    // About 2 MiB of new tree travels in under 8 KiB because nothing is shipped whole.
    EXPECT_LT(made.bytes, 8u * 1024);
    // `bytes` reports the size of the package as written.
    EXPECT_EQ(made.bytes, fs::file_size(s.delta_file));
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(snapshot(s.installed), snapshot(s.reference / "v2"));
}

// A one-byte edit in a file one byte over MAX_PATCHED_FILE: with the options given here it is
// shipped whole, like the new file "small", which is why whole counts 2.
TEST(Delta, FileLargerThanThePatchLimitIsShippedWhole) {
    Scene s;
    const std::string big(delta::MAX_PATCHED_FILE + 1, 'x');
    std::string changed = big;
    changed[10] = 'y';
    write_file(s.tmp / "old" / "big", big);
    write_file(s.tmp / "new" / "big", changed);
    write_file(s.tmp / "new" / "small", "small\n");
    // Made straight from two plain directories rather than installed archives, so the installed
    // tree is set up below by copying old.
    auto made = delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file, {.level = 3});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->whole, 2u);
    EXPECT_EQ(made->patched, 0u);
    fs::create_directories(s.root);
    // The installed tree is a plain copy of old rather than an installer's unpack.
    fs::copy(s.tmp / "old", s.installed, fs::copy_options::recursive);
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(read_file(s.installed / "big") == changed);  // not printed: 64 MiB
    EXPECT_EQ(read_file(s.installed / "small"), "small\n");
}

// A file too large to patch in bounded memory, as a runtime's lib/modules:
// what stayed, moved or not, is copied from the installed file, and only the
// chunks around the changes travel.
TEST(Delta, FileLargerThanThePatchLimitTravelsAsTheChunksThatChanged) {
    // Three kinds of edit on 8 MiB of noise: six bytes replaced at 100000, an insertion at 2000000
    // that shifts everything after it, and 1000 bytes erased at 6000000.
    Scene s;
    const std::string v1 = noise(8 << 20, 5);
    std::string v2 = v1;
    v2.replace(100000, 6, "CHANGE");
    v2.insert(2000000, "inserted bytes that shift all that follows");
    v2.erase(6000000, 1000);
    write_file(s.tmp / "old" / "lib" / "modules", v1);
    write_file(s.tmp / "new" / "lib" / "modules", v2);
    // patch_limit of 1 MiB puts the 8 MiB file above the limit, and chunks lets it travel as steps
    // instead of whole; the same options serve the file component below.
    const delta_maker::MakeOptions chunks{.level = 3, .patch_limit = 1 << 20, .chunks = true};
    auto made = delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file, chunks);
    ASSERT_TRUE(made) << made.error();
    // The chunked file counts as patched, not whole.
    EXPECT_EQ(made->patched, 1u);
    EXPECT_EQ(made->whole, 0u);
    // Under a tenth of the file, about 839 KB for v2's 8 MiB plus 42 bytes.
    EXPECT_LT(made->bytes, v2.size() / 10) << "a few chunks, not the file";
    fs::create_directories(s.root);
    fs::copy(s.tmp / "old", s.installed, fs::copy_options::recursive);
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(read_file(s.installed / "lib" / "modules") == v2);  // not printed: 8 MiB
    EXPECT_FALSE(s.staging_left());

    // The same for a file component; applied twice, the second finds its
    // base changed and leaves the file as it is.
    made = delta_maker::make_file(s.tmp / "old" / "lib" / "modules",
                                  s.tmp / "new" / "lib" / "modules", s.tmp / "file.delta", chunks);
    ASSERT_TRUE(made) << made.error();
    // The file component "modules" starts as v1, so the file delta's base matches.
    ASSERT_TRUE(install_file(s.tmp / "old" / "lib" / "modules", s.root, "modules"));
    st = install_delta_file(s.tmp / "file.delta", s.root, "modules");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(read_file(s.root / "modules") == v2);
    // The second application meets v2 where v1 was expected and must fail without touching the
    // file.
    st = install_delta_file(s.tmp / "file.delta", s.root, "modules");
    ASSERT_FALSE(st);
    EXPECT_TRUE(read_file(s.root / "modules") == v2);

    // Without chunks, as before: the changed file is shipped whole.
    made = delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file,
                                  {.level = 3, .patch_limit = 1 << 20});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->whole, 1u);
}

// The deltas from several earlier versions ship the same new file: with a
// frame cache it is compressed once and the packages come out the same.
TEST(Delta, NewContentIsCompressedOnceForSeveralEarlierVersions) {
    // Two old trees differ only in their file, and both new trees ship the same 300000 bytes of
    // noise as data.bin.
    Scene s;
    write_file(s.tmp / "a" / "old.txt", "first\n");
    write_file(s.tmp / "b" / "old.txt", "second\n");
    write_file(s.tmp / "new" / "data.bin", noise(300000, 8));
    const delta_maker::MakeOptions cached{.level = 3, .frame_cache = s.tmp / "frames"};
    auto first = delta_maker::make_tree(s.tmp / "a", s.tmp / "new", s.tmp / "a.delta", cached);
    auto second = delta_maker::make_tree(s.tmp / "b", s.tmp / "new", s.tmp / "b.delta", cached);
    ASSERT_TRUE(first && second);
    // One file in the cache directory: the frame of data.bin was made by the first run and reused
    // by the second.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.tmp / "frames"), fs::directory_iterator()), 1);
    // Both packages are identical byte for byte even though the removed old.txt differs between a
    // and b.
    EXPECT_TRUE(read_file(s.tmp / "a.delta") == read_file(s.tmp / "b.delta"));
    fs::create_directories(s.root);
    // b is installed, to show the package made with a cached frame applies.
    fs::copy(s.tmp / "b", s.installed, fs::copy_options::recursive);
    auto st = install_delta_tree(s.tmp / "b.delta", s.root, "app");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(read_file(s.installed / "data.bin") == noise(300000, 8));
}

// The maker writes no delta that a launcher would refuse for its size: one
// entry more than a launcher takes, and nothing is written.
TEST(Delta, IndexBeyondTheLaunchersLimitsIsNotWritten) {
    // Creates MAX_ENTRIES + 1 directories; make_tree still reports success, but flags the index as
    // too large and writes no package.
    Scene s;
    fs::create_directories(s.tmp / "old");
    fs::create_directories(s.tmp / "new");
    for (std::size_t i = 0; i <= delta::MAX_ENTRIES; ++i) {
        fs::create_directory(s.tmp / "new" / std::to_string(i));  // the cheapest entry
    }
    auto made = delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file, {.level = 1});
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->index_too_large);
    // One entry per created directory, with the root of the tree not counted.
    EXPECT_EQ(made->entries, delta::MAX_ENTRIES + 1);
    EXPECT_FALSE(fs::exists(s.delta_file));

    // With one directory gone the count is exactly MAX_ENTRIES, the largest a launcher takes, and
    // the package is written.
    fs::remove(s.tmp / "new" / "0");
    made = delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file, {.level = 1});
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(made->index_too_large);
    EXPECT_TRUE(fs::exists(s.delta_file));
}

// A 200000-byte file with four bytes replaced at offset 1000; v2 also changes mode to 0750, which
// the delta must carry.
TEST(Delta, FileComponentRoundTrip) {
    Scene s;
    const std::string v1 = noise(200000, 3);
    std::string v2 = v1;
    v2.replace(1000, 4, "v2v2");
    write_file(s.tmp / "v1.bin", v1);
    write_file(s.tmp / "v2.bin", v2);
    fs::permissions(s.tmp / "v2.bin", fs::perms(0750));
    auto made = delta_maker::make_file(s.tmp / "v1.bin", s.tmp / "v2.bin", s.delta_file);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->patched, 1u);
    // Only the four edited bytes and their step metadata travel, well under 4 KiB.
    EXPECT_LT(made->bytes, 4u * 1024);
    ASSERT_TRUE(install_file(s.tmp / "v1.bin", s.root, "tools/x.bin"));
    auto st = install_delta_file(s.delta_file, s.root, "tools/x.bin");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_file(s.root / "tools" / "x.bin"), v2);
    // The new file's mode comes from v2.bin, not from the installed v1.
    EXPECT_EQ(static_cast<unsigned>(fs::status(s.root / "tools" / "x.bin").permissions()), 0750u);
    EXPECT_FALSE(s.staging_left());

    // Applied again, the installed file is no longer the one the delta starts from.
    st = install_delta_file(s.delta_file, s.root, "tools/x.bin");
    ASSERT_FALSE(st);
    // The refusal names the base mismatch, and the file stays v2.
    EXPECT_THAT(st.error(), HasSubstr("was changed"));
    EXPECT_EQ(read_file(s.root / "tools" / "x.bin"), v2);
}

// The index of a delta package, as the launcher reads it.
nlohmann::json index_of(const fs::path& delta_file) {
    const std::string bytes = read_file(delta_file);
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) {
        // Byte i of the length holds bits 8*i to 8*i+7, so the first length byte is the lowest.
        length |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
    }
    return nlohmann::json::parse(bytes.substr(16, length));
}

// The old maker cut large files into 64 KiB chunks: each scattered edit
// shipped the whole chunk around it. Ranges that stayed, moved or not, are
// now copied to the byte, so only the edited bytes travel.
TEST(Delta, LargeFileEditsShipOnlyTheBytesAroundThem) {
    // 8 MiB of noise with 105 scattered one-byte edits, 20 bytes inserted at 3000000 and then the
    // MiB at 5 MiB moved to the front, so most of the file survives but at shifted offsets.
    Scene s;
    const std::string v1 = noise(8 << 20, 6);
    std::string v2 = v1;
    // Offsets 50000, 130000, ... up to 8370000: (8388608 - 50000) / 80000 rounds up to 105 edits.
    for (std::size_t at = 50000; at < v2.size(); at += 80000) {
        v2[at] = static_cast<char>(v2[at] ^ 0x55);  // 105 one-byte edits
    }
    v2.insert(3000000, "a few inserted bytes");
    // Taken after the insertion, so the offsets are in v2's coordinates.
    const std::string moved = v2.substr(5 << 20, 1 << 20);  // a MiB moved to the front
    v2.erase(5 << 20, 1 << 20);
    v2.insert(0, moved);
    write_file(s.tmp / "old" / "lib" / "modules", v1);
    write_file(s.tmp / "new" / "lib" / "modules", v2);
    auto made = delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file,
                                       {.level = 3, .patch_limit = 1 << 20, .chunks = true});
    ASSERT_TRUE(made) << made.error();
    // Entry 1 of the index is taken to be lib/modules; the assertion on its source confirms it
    // travels as chunks.
    const auto entry = index_of(s.delta_file)["entries"][1];
    ASSERT_EQ(entry["source"], "chunks");
    std::uint64_t shipped = 0;
    // Each op is an array whose first element is its kind; kind 1 steps add their second element,
    // the bytes they produce from frames, while other steps copy from the installed file and ship
    // nothing.
    for (const auto& op : entry["ops"]) {
        shipped += op[0] == 1 ? op[1].get<std::uint64_t>() : 0;
    }
    // About 105 edited bytes plus 20 inserted ones are expected, which is far below 4096; a
    // byte-copying maker would not come close to that bound.
    EXPECT_LT(shipped, 4096u) << "bytes decoded from frames instead of copied";
    fs::create_directories(s.root);
    fs::copy(s.tmp / "old", s.installed, fs::copy_options::recursive);
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(read_file(s.installed / "lib" / "modules") == v2);  // not printed: 8 MiB
}

// An edit every 300 bytes leaves more copies than a launcher takes steps:
// the maker copies fewer, longer ranges, and the launcher applies it.
TEST(Delta, LargeFileWithScatteredEditsStaysWithinTheLaunchersSteps) {
    // 12 MiB with every 300th byte flipped: about 41944 edits, each of which would otherwise split
    // the copy around it.
    Scene s;
    const std::string v1 = noise(12 << 20, 11);
    std::string v2 = v1;
    for (std::size_t at = 0; at < v2.size(); at += 300) {
        v2[at] = static_cast<char>(v2[at] ^ 0x33);
    }
    write_file(s.tmp / "old" / "modules", v1);
    write_file(s.tmp / "new" / "modules", v2);
    auto made = delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file,
                                       {.level = 1, .patch_limit = 1 << 20, .chunks = true});
    ASSERT_TRUE(made) << made.error();
    // The tree holds only "modules", so it is entry 0; its step count must not exceed MAX_ENTRIES,
    // the cap the launcher applies.
    EXPECT_LE(index_of(s.delta_file)["entries"][0]["ops"].size(), delta::MAX_ENTRIES);
    fs::create_directories(s.root);
    fs::copy(s.tmp / "old", s.installed, fs::copy_options::recursive);
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(read_file(s.installed / "modules") == v2);  // not printed: 12 MiB
}

// A tree with every way a file travels: the delta made on several threads
// is byte for byte the one made on one.
TEST(Delta, ThreadsDoNotChangeTheDelta) {
    // large is 3 MiB with nine bytes replaced at 1000000, above the 1 MiB patch limit, so it takes
    // the chunk path.
    Scene s;
    const std::string large = noise(3 << 20, 7);
    std::string large2 = large;
    large2.replace(1000000, 9, "EDITED...");
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Sizes 30000 + 7000*i and seeds 20 + i make every old file distinct.
        write_file(s.tmp / "old" / name, noise(30000 + i * 7000, 20 + i));
        // Patched, patched after an insertion, unchanged, in turn; "large"
        // travels as chunks and "added" whole.
        write_file(s.tmp / "new" / name, i % 3 == 0   ? noise(30000 + i * 7000, 40 + i)
                                         : i % 3 == 1 ? "new " + noise(30000, 20 + i)
                                                      : noise(30000 + i * 7000, 20 + i));
    }
    write_file(s.tmp / "old" / "large", large);
    write_file(s.tmp / "new" / "large", large2);
    write_file(s.tmp / "new" / "added", noise(2 << 20, 9));
    // deltas[0] holds the one-thread package and deltas[1] the four-thread one.
    std::string deltas[2];
    for (unsigned threads : {1u, 4u}) {
        const fs::path out = s.tmp / ("t" + std::to_string(threads) + ".delta");
        auto made = delta_maker::make_tree(
            s.tmp / "old", s.tmp / "new", out,
            {.level = 3, .patch_limit = 1 << 20, .chunks = true, .threads = threads});
        ASSERT_TRUE(made) << made.error();
        deltas[threads == 1 ? 0 : 1] = read_file(out);
    }
    // Compared as a plain bool so gtest does not print megabytes on failure.
    EXPECT_TRUE(deltas[0] == deltas[1]);
    fs::create_directories(s.root);
    fs::copy(s.tmp / "old", s.installed, fs::copy_options::recursive);
    auto st = install_delta_tree(s.tmp / "t4.delta", s.root, "app");
    ASSERT_TRUE(st) << st.error();
    // Without times in the delta the rebuilt files get their own.
    auto without_times = [](std::map<std::string, Seen> tree) {
        for (auto& [path, seen] : tree) {
            seen.mtime = 0;
        }
        return tree;
    };
    // No keep_times was given, so only kind, mode and content are compared.
    EXPECT_EQ(without_times(snapshot(s.installed)), without_times(snapshot(s.tmp / "new")));
}

// While a large file is diffed the caller hears of it once per interval of
// its clock: here a clock that moves a second each time it is read.
TEST(Delta, ProgressIsToldOncePerIntervalWhileALargeFileIsDiffed) {
    // big.bin is exactly 6 MiB, equal to the patch limit below, so it is patched; huge grows by
    // four bytes past the limit, so it is compared as chunks.
    Scene s;
    const std::string v1 = noise(6 << 20, 10);
    std::string v2 = v1;
    v2.replace(4000000, 4, "EDIT");
    write_file(s.tmp / "old" / "lib" / "big.bin", v1);
    write_file(s.tmp / "new" / "lib" / "big.bin", v2);
    write_file(s.tmp / "old" / "lib" / "huge", v1);
    write_file(s.tmp / "new" / "lib" / "huge", v2 + "tail");
    struct Case {
        const char* name;
        std::chrono::seconds tick;
        bool told;
    };
    for (const Case& c : {Case{"a clock that moves", std::chrono::seconds(1), true},
                          Case{"a clock that stands still", std::chrono::seconds(0), false}}) {
        SCOPED_TRACE(c.name);
        // Starts at the clock's epoch; the clock lambda adds the case's tick each time it is
        // called and returns the new time.
        std::chrono::steady_clock::time_point now{};
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> told;
        auto made =
            delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file,
                                   {.level = 1,
                                    .patch_limit = 6 << 20,
                                    .chunks = true,
                                    .threads = 2,
                                    .progress =
                                        [&](const delta_maker::MakeProgress& p) {
                                            told.emplace_back(std::string(p.path), p.done, p.total);
                                        },
                                    .progress_interval = std::chrono::seconds(2),
                                    .clock = [&] { return now += c.tick; }});
        ASSERT_TRUE(made) << made.error();
        if (!c.told) {
            EXPECT_TRUE(told.empty());
            continue;
        }
        // One MiB a step: 6 patched, 6 + 6 compared as chunks, every second step told.
        EXPECT_GE(told.size(), 8u);
        std::set<std::string> files;
        for (std::size_t i = 0; i < told.size(); ++i) {
            const auto& [path, done, total] = told[i];
            files.insert(path);
            // Total is fixed for the whole run: 6 MiB for big.bin plus 6 MiB and 6 MiB + 4 for
            // huge's old and new sides, 3 * 6291456 + 4 = 18874372.
            EXPECT_EQ(total, 3 * v2.size() + 4);
            EXPECT_LE(done, total);
            if (i > 0) {
                // Done rises strictly from report to report even with two threads working.
                EXPECT_GT(done, std::get<1>(told[i - 1]));
            }
        }
        // Both large files are named in the reports, and no other.
        EXPECT_EQ(files, (std::set<std::string>{"lib/big.bin", "lib/huge"}));
    }
}

// A frame cache that cannot keep a frame costs only time: the delta is made
// as without one, and the caller hears why (the result was once dropped).
TEST(Delta, FrameThatCannotBeCachedIsReportedAndTheDeltaStillMade) {
    // The cache is asked for below a regular file, so its directory cannot be created.
    Scene s;
    write_file(s.tmp / "old" / "a.txt", "first\n");
    write_file(s.tmp / "new" / "data.bin", noise(300000, 8));
    write_file(s.tmp / "not-a-folder", "a file where the cache should be\n");
    auto made =
        delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.delta_file,
                               {.level = 3, .frame_cache = s.tmp / "not-a-folder" / "frames"});
    ASSERT_TRUE(made) << made.error();
    // The failure is reported as frame_cache_error rather than making make_tree fail.
    EXPECT_THAT(made->frame_cache_error, HasSubstr("Cannot keep a compressed frame as"));
    auto plain =
        delta_maker::make_tree(s.tmp / "old", s.tmp / "new", s.tmp / "plain.delta", {.level = 3});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(plain->frame_cache_error.empty());
    // The package matches one made with no cache at all, byte for byte.
    EXPECT_TRUE(read_file(s.delta_file) == read_file(s.tmp / "plain.delta"));
}

// ------------------------------------------------------------ refusals

struct Refusal {
    const char* name;
    // Spoils the installed tree or the delta before it is applied.
    void (*spoil)(Scene&);
    const char* error;
};

// XORs 0x5a into the byte three positions from the end of the file; the CorruptPatch case expects
// this to be refused as a bad delta.
void flip_last_byte(const fs::path& file) {
    std::string bytes = read_file(file);
    bytes[bytes.size() - 3] ^= 0x5a;
    write_file(file, bytes);
}

class DeltaRefusal : public ::testing::TestWithParam<Refusal> {};

// v1 has a 100000-byte big.bin and v2 replaces it and edits lib/a.txt, so the delta carries a
// patch whose base is checked.
TEST_P(DeltaRefusal, InstalledTreeStaysAsItWas) {
    Scene s;
    s.prepare(with(BASE, {{.path = "lib/big.bin", .data = noise(100000, 4)}}),
              with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"},
                          {.path = "lib/big.bin", .data = noise(100000, 5)}}));
    GetParam().spoil(s);
    // Taken after spoiling, so the check is that the refused install changes nothing beyond what
    // the case did itself.
    const auto before = snapshot(s.installed);
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), HasSubstr(GetParam().error));
    EXPECT_EQ(snapshot(s.installed), before);
    EXPECT_FALSE(s.staging_left());
}

// A link where a file or directory was installed is reported as missing, so it is not followed out
// of the tree; damaged, cut short or foreign packages are refused before anything is installed.
INSTANTIATE_TEST_SUITE_P(
    Mismatches, DeltaRefusal,
    ::testing::Values(
        Refusal{"LocallyChangedUnchangedFile",
                [](Scene& s) { write_file(s.installed / "keep.txt", "edited by the user\n"); },
                "the installed keep.txt was changed"},
        Refusal{"LocallyChangedPatchBase",
                [](Scene& s) { write_file(s.installed / "lib" / "a.txt", "edited\n"); },
                "the installed lib/a.txt was changed"},
        Refusal{"MissingOldFile", [](Scene& s) { fs::remove(s.installed / "keep.txt"); },
                "the installed keep.txt is missing"},
        Refusal{"OldFileReplacedByLinkIsNotFollowed",
                [](Scene& s) {
                    write_file(s.tmp / "elsewhere", "unchanged\n");
                    fs::remove(s.installed / "keep.txt");
                    // The link's target has the expected content, so only not following the link
                    // explains the refusal.
                    fs::create_symlink(s.tmp / "elsewhere", s.installed / "keep.txt");
                },
                "the installed keep.txt is missing"},
        Refusal{"OldDirectoryReplacedByLinkIsNotFollowed",
                [](Scene& s) {
                    fs::rename(s.installed / "lib", s.tmp / "lib-elsewhere");
                    // The whole lib directory is moved out of the tree and reached through a link
                    // in its place.
                    fs::create_directory_symlink(s.tmp / "lib-elsewhere", s.installed / "lib");
                },
                "is missing"},
        Refusal{"CorruptPatch", [](Scene& s) { flip_last_byte(s.delta_file); }, "from a delta"},
        Refusal{"TruncatedDelta",
                [](Scene& s) { fs::resize_file(s.delta_file, fs::file_size(s.delta_file) - 10); },
                "Invalid delta package"},
        Refusal{"NotADelta", [](Scene& s) { write_file(s.delta_file, "PK\3\4 not a delta"); },
                "not a delta package"}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand-made package: header, the given index, the given data area.
void write_package(const fs::path& file, const nlohmann::json& index, const std::string& data) {
    // The header is the eight-byte tag followed by the index length as 64 bits, lowest byte first;
    // an index of 30 bytes gives 1e 00 00 00 00 00 00 00. The index text and the data area follow
    // with no padding.
    const std::string text = index.dump();
    std::string bytes = "ZELDLT01";
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * i)));
    }
    write_file(file, bytes + text + data);
}

// Compresses with zstd at level 3 into a buffer of ZSTD_compressBound size, then shrinks it to the
// size zstd reports.
std::string frame(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
    return out;
}

// A regular file entry whose contents come from the data area at `offset` for `length` bytes, with
// size and digest computed from `content`; passing a different offset or length than the frame's
// lets cases break the layout.
nlohmann::json data_entry(const std::string& path, const std::string& content, std::uint64_t offset,
                          std::uint64_t length) {
    return {{"path", path},
            {"type", "file"},
            {"mode", 0644},
            {"size", content.size()},
            {"sha256", sha256_hex(content)},
            {"source", "data"},
            {"offset", offset},
            {"length", length}};
}

// Copies the entry and sets one key, so a case changes exactly one field of an otherwise valid
// entry.
nlohmann::json changed(nlohmann::json entry, const std::string& key, nlohmann::json value) {
    entry[key] = std::move(value);
    return entry;
}

const std::string EVIL = "evil\n";
// The size of EVIL's frame, which is the whole data area of every hostile package, so an entry at
// offset 0 with this length claims it exactly.
const std::uint64_t EVIL_FRAME = frame(EVIL).size();

// A "chunks" entry rebuilding "x" (EVIL) from the installed keep.txt.
nlohmann::json chunks_entry(std::uint64_t size, nlohmann::json ops, std::uint64_t length) {
    // `ops` are the steps, `size` the size they must add up to, `length` the bytes of data area
    // claimed from offset 0; keep.txt holds the ten bytes "unchanged\n".
    return {{"path", "x"},
            {"type", "file"},
            {"mode", 0644},
            {"size", size},
            {"sha256", sha256_hex(EVIL)},
            {"source", "chunks"},
            {"from", "keep.txt"},
            {"ops", std::move(ops)},
            {"offset", 0},
            {"length", length}};
}

// Each case supplies the whole list of index entries and a substring of the expected refusal.
struct Hostile {
    const char* name;
    std::vector<nlohmann::json> entries;
    const char* error;
};

class DeltaHostile : public ::testing::TestWithParam<Hostile> {};

// The installed tree holds only keep.txt, written directly, and a secret file lies outside the
// destination to show nothing reads or writes beyond it.
TEST_P(DeltaHostile, RefusedWithNothingWrittenOutside) {
    Scene s;
    write_file(s.installed / "keep.txt", "unchanged\n");
    write_file(s.tmp / "outside" / "secret.txt", "secret\n");
    write_package(s.delta_file, {{"kind", "tree"}, {"entries", nlohmann::json(GetParam().entries)}},
                  frame(EVIL));
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), HasSubstr(GetParam().error));
    EXPECT_EQ(read_file(s.tmp / "outside" / "secret.txt"), "secret\n");
    // outside still holds exactly one entry, so no evil file appeared next to the secret.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.tmp / "outside"), fs::directory_iterator()),
              1);
    EXPECT_FALSE(fs::exists(s.tmp / "evil"));
    EXPECT_EQ(read_file(s.installed / "keep.txt"), "unchanged\n");
    EXPECT_FALSE(s.staging_left());
}

// Path escapes through "..", an absolute path or "./"; a file below a link; a path listed twice;
// frames that overlap, run 100 bytes past the data or leave it unclaimed; wrong size, digest, mode
// or type; chunk steps that copy 5 bytes from offset 100 of a 10-byte keep.txt, add up to 3 of 5
// bytes, use kind 2 or give a 5-byte frame a 2-byte step; and a value nested three arrays deep.
INSTANTIATE_TEST_SUITE_P(
    Packages, DeltaHostile,
    ::testing::Values(
        Hostile{"DotDotPath",
                {data_entry("../../outside/evil", EVIL, 0, EVIL_FRAME)},
                "leaves the destination"},
        Hostile{"AbsolutePath",
                {data_entry("/tmp/evil", EVIL, 0, EVIL_FRAME)},
                "leaves the destination"},
        Hostile{"DotStep", {data_entry("./evil", EVIL, 0, EVIL_FRAME)}, "leaves the destination"},
        Hostile{"FromOutside",
                {{{"path", "x"},
                  {"type", "file"},
                  {"mode", 0644},
                  {"size", 7},
                  {"sha256", sha256_hex("secret\n")},
                  {"source", "old"},
                  {"from", "../../outside/secret.txt"}}},
                "\"from\" of \"x\" leaves the destination"},
        Hostile{"FileBelowLink",
                {{{"path", "l"}, {"type", "link"}, {"target", "../../outside"}},
                 data_entry("l/evil", EVIL, 0, EVIL_FRAME)},
                "comes before its directory"},
        Hostile{"ListedTwice",
                {data_entry("x", EVIL, 0, EVIL_FRAME),
                 {{"path", "x"}, {"type", "dir"}, {"mode", 0755}}},
                "listed twice"},
        Hostile{"OverlappingFrames",
                {data_entry("x", EVIL, 0, EVIL_FRAME), data_entry("y", EVIL, 0, EVIL_FRAME)},
                "out of place"},
        Hostile{"FrameBeyondData", {data_entry("x", EVIL, 0, EVIL_FRAME + 100)}, "out of place"},
        Hostile{"UnclaimedData",
                {{{"path", "d"}, {"type", "dir"}, {"mode", 0755}}},
                "data area does not match the index"},
        Hostile{"LargerThanListed",
                {changed(data_entry("x", EVIL, 0, EVIL_FRAME), "size", 2)},
                "larger than listed"},
        Hostile{"WrongDigest",
                {changed(data_entry("x", EVIL, 0, EVIL_FRAME), "sha256", sha256_hex("other"))},
                "x does not match the delta's list"},
        Hostile{"ModeOutOfRange",
                {changed(data_entry("x", EVIL, 0, EVIL_FRAME), "mode", 04755)},
                "out of range"},
        Hostile{"UnknownType",
                {changed(data_entry("x", EVIL, 0, EVIL_FRAME), "type", "fifo")},
                "unknown entry type"},
        Hostile{
            "NegativeSize", {changed(data_entry("x", EVIL, 0, EVIL_FRAME), "size", -1)}, "size"},
        Hostile{"ChunkCopiedFromBeyondTheInstalledFile",
                {chunks_entry(10, {{1, 5, EVIL_FRAME}, {0, 100, 5}}, EVIL_FRAME)},
                "the installed keep.txt was changed"},
        Hostile{"ChunksNotAddingUpToTheSize",
                {chunks_entry(5, {{1, 3, EVIL_FRAME}}, EVIL_FRAME)},
                "do not match its size"},
        Hostile{"ChunkOfAnUnknownKind",
                {chunks_entry(5, {{2, 5, EVIL_FRAME}}, EVIL_FRAME)},
                "invalid step"},
        Hostile{"ChunkFrameLongerThanItsStep",
                {chunks_entry(5, {{1, 2, EVIL_FRAME}, {0, 0, 3}}, EVIL_FRAME)},
                "x does not match the delta's list"},
        Hostile{
            "NestedDeeperThanAnIndex",
            {changed(data_entry("x", EVIL, 0, EVIL_FRAME), "mtime",
                     nlohmann::json::array({nlohmann::json::array({nlohmann::json::array({1})})}))},
            "nested too deeply (more than 5 levels)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- sharing

// What a file is on disk: the inode and everything a write, fchmod or
// futimens through it would change.
struct Inode {
    // Compared so that a hard link shows up as the same inode number and a rewrite as a new one.
    ino_t ino;
    unsigned mode;
    long long mtime_sec;
    // Nanoseconds count, so a time changed in nanoseconds only, as in TimeChangedByTheUser, is
    // seen.
    long mtime_nsec;
    std::string content;
    bool operator==(const Inode&) const = default;
};

// Content is cut to 40 characters so failures on large files stay readable.
std::ostream& operator<<(std::ostream& os, const Inode& i) {
    return os << "ino " << i.ino << " mode " << std::oct << i.mode << std::dec << " mtime "
              << i.mtime_sec << "." << i.mtime_nsec << " \"" << i.content.substr(0, 40) << "\"";
}

// Only regular files are recorded, keyed by path relative to root; directories and links are left
// to snapshot.
std::map<std::string, Inode> inodes(const fs::path& root) {
    std::map<std::string, Inode> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) {
            out.emplace(fs::relative(it->path(), root).native(),
                        Inode{st.st_ino, static_cast<unsigned>(st.st_mode & 07777),
                              st.st_mtim.tv_sec, st.st_mtim.tv_nsec, read_file(it->path())});
        }
    }
    return out;
}

// The new tree rebuilt by apply_tree into `out` beside the installed tree.
Result<delta::ApplyStats> apply_beside(const Scene& s, const fs::path& installed,
                                       const fs::path& out, const delta::KnownDigest& known = {}) {
    // Opens the installed and the output directories as descriptors, lets apply_tree rebuild the
    // new tree in `out` while reading from `installed`, and closes both before returning. A
    // failure is passed on as an error; success returns the stats apply_tree filled.
    fs::create_directories(out);
    const int in_fd = ::open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    delta::ApplyStats stats;
    // s.installed is passed as the path argument whichever tree the descriptor points at.
    auto st = delta::apply_tree(s.delta_file, in_fd, out_fd, s.installed, &stats, known);
    ::close(in_fd);
    ::close(out_fd);
    if (!st) {
        return fail(st.error());
    }
    return stats;
}

// `anew` must be sorted, because it is compared with the sorted list of written files.
struct Sharing {
    const char* name;
    std::vector<TarItem> v2;
    // What the user did to the installed tree before the update.
    void (*touch)(const fs::path& installed);
    // Files of the new tree that must be written anew; every other file
    // listed as unchanged is taken from the installed tree.
    std::vector<std::string> anew;
};

class DeltaSharing : public ::testing::TestWithParam<Sharing> {};

// Only a file that nothing but its name sets apart from an installed one is
// shared with it; everything else is written anew, and the installed tree
// keeps every inode, mode, time and byte it had.
TEST_P(DeltaSharing, OnlyFilesThatDifferInNothingButTheirNameAreShared) {
    // The delta from BASE to the case's v2 is made first; the user's touch comes after, so the
    // package itself expects the untouched tree.
    Scene s;
    s.prepare(BASE, GetParam().v2);
    if (GetParam().touch != nullptr) {
        GetParam().touch(s.installed);
    }
    const auto before = inodes(s.installed);
    // Every inode of the installed tree, to tell shared files in the output from ones written
    // anew.
    std::set<ino_t> installed_inodes;
    for (const auto& [path, inode] : before) {
        installed_inodes.insert(inode.ino);
    }

    auto stats = apply_beside(s, s.installed, s.tmp / "out");
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(snapshot(s.tmp / "out"), snapshot(s.reference / "v2"));
    // The installed tree keeps each inode number, mode, time and byte, so sharing never changes
    // the original.
    EXPECT_EQ(inodes(s.installed), before);

    std::vector<std::string> written = stats->written;
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, GetParam().anew);
    std::uint64_t taken = 0;
    for (const auto& [path, inode] : inodes(s.tmp / "out")) {
        SCOPED_TRACE(path);
        const bool shares_inode = installed_inodes.contains(inode.ino);
        // binary_search relies on `written` having been sorted above.
        if (std::binary_search(written.begin(), written.end(), path)) {
            EXPECT_FALSE(shares_inode);
        } else {
            ++taken;
            // A clone is an inode of its own; without clones, a hard link.
            EXPECT_TRUE(shares_inode || stats->cloned > 0);
        }
    }
    // Each file taken rather than written is counted once, as either linked or cloned.
    EXPECT_EQ(stats->linked + stats->cloned, taken);
}

// The regular files of BASE in sorted order, as `anew` lists must be.
const std::vector<std::string> ALL_FILES = {"bin/tool", "keep.txt", "lib/a.txt", "lib/b.txt"};

// Renamed keeps keep.txt's time, so the renamed file matches in everything but its name and is
// shared; ModeChangedByTheUser sets lib/b.txt from 0600 to 0644; SameContentUnderTwoNames expects
// one copy shared and keep.txt written anew.
INSTANTIATE_TEST_SUITE_P(
    Changes, DeltaSharing,
    ::testing::Values(
        Sharing{"NothingChanged", BASE, nullptr, {}},
        Sharing{"ContentChanged",
                with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"}}),
                nullptr,
                {"lib/a.txt"}},
        Sharing{
            "Renamed",
            with(BASE,
                 {{.path = "docs/", .type = '5', .mode = 0750},
                  {.path = "docs/keep-renamed.txt", .data = "unchanged\n", .mtime = 1400000000}},
                 {"keep.txt"}),
            nullptr,
            {}},
        Sharing{"ModeChangedByTheRelease",
                with(BASE, {{.path = "lib/b.txt", .data = "bravo\n", .mode = 0640}}),
                nullptr,
                {"lib/b.txt"}},
        Sharing{"TimeChangedByTheRelease",
                with(BASE, {{.path = "keep.txt", .data = "unchanged\n", .mtime = 1700000000}}),
                nullptr,
                {"keep.txt"}},
        Sharing{"ModeChangedByTheUser",
                BASE,
                [](const fs::path& installed) {
                    // 0644 differs from the 0600 the delta lists, so lib/b.txt no longer matches
                    // in everything but its name.
                    ASSERT_EQ(::chmod((installed / "lib" / "b.txt").c_str(), 0644), 0);
                },
                {"lib/b.txt"}},
        Sharing{"TimeChangedByTheUser",
                BASE,
                [](const fs::path& installed) {
                    // Leaves the access time and sets the modification time to the listed second
                    // plus 5 ns, a difference only nanoseconds show.
                    const timespec times[2] = {{0, UTIME_OMIT}, {1400000000, 5}};
                    ASSERT_EQ(::utimensat(AT_FDCWD, (installed / "keep.txt").c_str(), times, 0), 0);
                },
                {"keep.txt"}},
        Sharing{"SameContentUnderTwoNames",
                with(BASE, {{.path = "keep-copy.txt", .data = "unchanged\n", .mtime = 1400000000}}),
                nullptr,
                {"keep.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Where no link can be made (the installed tree on another file system:
// EXDEV), unchanged files are copied, and checked as they are.
TEST(DeltaSharing, AcrossFileSystemsUnchangedFilesAreCopied) {
    // Skipped unless /dev/shm is on another device than the temporary directory and is writable,
    // since the point is a link across file systems.
    struct stat shm {
    }, tmp{};
    Scene s;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(s.tmp.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    s.prepare(BASE, with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"}}));
    // Named after the temporary directory, so parallel runs do not meet there.
    const fs::path elsewhere = fs::path("/dev/shm") / s.tmp.path().filename();
    fs::create_directories(elsewhere);
    fs::copy(s.installed, elsewhere / "app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Times are set from the originals down to the nanosecond, so the copy matches the delta in
    // all but its file system.
    for (const auto& [path, inode] : inodes(s.installed)) {
        const timespec times[2] = {{0, UTIME_OMIT}, {inode.mtime_sec, inode.mtime_nsec}};
        ::utimensat(AT_FDCWD, (elsewhere / "app" / path).c_str(), times, 0);
    }
    const auto before = inodes(elsewhere / "app");

    auto stats = apply_beside(s, elsewhere / "app", s.tmp / "out");
    const auto after = inodes(elsewhere / "app");
    // Removed before the assertions, since a failed ASSERT returns at once and would leave the
    // copy in /dev/shm.
    fs::remove_all(elsewhere);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(after, before);
    EXPECT_EQ(snapshot(s.tmp / "out"), snapshot(s.reference / "v2"));
    // Nothing could be linked or cloned across devices, so all four files are counted as written.
    EXPECT_EQ(stats->linked + stats->cloned, 0u);
    std::vector<std::string> written = stats->written;
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, ALL_FILES);
}

// A shared file is checked against its digest as a copied one was: a change
// that keeps the size, mode and time is still found.
TEST(DeltaSharing, InstalledFileChangedInPlaceIsRefused) {
    // "UNCHANGED\n" has the same ten bytes as "unchanged\n", and the time is set back to what
    // lstat read, so only the digest reveals the change.
    Scene s;
    s.prepare(BASE, with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"}}));
    struct stat st {};
    ASSERT_EQ(::lstat((s.installed / "keep.txt").c_str(), &st), 0);
    write_file(s.installed / "keep.txt", "UNCHANGED\n");
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (s.installed / "keep.txt").c_str(), times, 0), 0);

    auto stats = apply_beside(s, s.installed, s.tmp / "out");
    ASSERT_FALSE(stats);
    EXPECT_THAT(stats.error(), HasSubstr("the installed keep.txt was changed"));
}

// The installer's record of the installed tree, made as the installer makes
// it once the tree is in place, from the files' digests as they are (or as
// `claimed` says they are, to show whose word is taken). Files are recorded
// once their change time lies two clock ticks back, so the record waits.
void record_installed(const Scene& s, const std::map<std::string, std::string>& claimed = {}) {
    // A pause of 30 ms so the files just written have change times far enough back to be recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<confined::PathDigest> digests;
    for (const std::string& path : ALL_FILES) {
        const auto claim = claimed.find(path);
        // A path in `claimed` is recorded with the digest of the claimed text instead of what is
        // on disk.
        digests.push_back({path, claim != claimed.end()
                                     ? sha256_hex(claim->second)
                                     : sha256_hex(read_file(s.installed / path))});
    }
    const UniqueFd root(::open(s.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd tree(::open(s.installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    InstalledFiles::record(root.get(), "app", tree.get(), digests);
    // The record must load with all four files, or the cases built on it prove nothing.
    ASSERT_EQ(InstalledFiles::load(root.get(), "app").size(), ALL_FILES.size());
}

// The lambda keeps a reference to `recorded`, which must outlive every call; here it lives until
// the test ends.
delta::KnownDigest known_from(const InstalledFiles& recorded) {
    return [&recorded](std::string_view path, const struct stat& now) {
        return recorded.digest(path, now);
    };
}

// `proven` is checked only when `error` is null.
struct AfterRecord {
    const char* name;
    // What happened to the installed tree after its record was made.
    void (*touch)(const fs::path& installed);
    std::uint64_t proven;  // unchanged files taken without reading
    const char* error;     // or the refusal
};

class DeltaRecord : public ::testing::TestWithParam<AfterRecord> {};

// An unchanged file that the record proves is taken without reading it; one
// touched in any way since is read and checked as ever.
TEST_P(DeltaRecord, RecordedFilesAreTakenOnlyWhileUnchanged) {
    // The record is made after prepare, so it describes BASE as installed, and the touch comes
    // after it.
    Scene s;
    s.prepare(BASE, with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"}}));
    record_installed(s);
    if (GetParam().touch != nullptr) {
        GetParam().touch(s.installed);
    }
    const UniqueFd root(::open(s.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const InstalledFiles recorded = InstalledFiles::load(root.get(), "app");

    auto stats = apply_beside(s, s.installed, s.tmp / "out", known_from(recorded));
    if (GetParam().error != nullptr) {
        ASSERT_FALSE(stats);
        EXPECT_THAT(stats.error(), HasSubstr(GetParam().error));
        return;
    }
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->proven, GetParam().proven);
    EXPECT_EQ(snapshot(s.tmp / "out"), snapshot(s.reference / "v2"));
}

INSTANTIATE_TEST_SUITE_P(
    Touches, DeltaRecord,
    ::testing::Values(
        // bin/tool, keep.txt and lib/b.txt are unchanged by the release.
        AfterRecord{"Nothing", nullptr, 3, nullptr},
        AfterRecord{"ModeSetAgain",
                    [](const fs::path& installed) {
                        // Same mode as before, but chmod updates the change time, so lib/b.txt is
                        // read and checked and only 2 files are proven.
                        ASSERT_EQ(::chmod((installed / "lib" / "b.txt").c_str(), 0600), 0);
                    },
                    2, nullptr},
        AfterRecord{"ReplacedByACopy",
                    [](const fs::path& installed) {
                        fs::copy_file(installed / "bin" / "tool", installed / "bin" / "tool.new");
                        ASSERT_EQ(::chmod((installed / "bin" / "tool.new").c_str(), 0755), 0);
                        // The rename puts a new inode in place with the same content and mode; it
                        // is read, matches, and is not proven.
                        fs::rename(installed / "bin" / "tool.new", installed / "bin" / "tool");
                    },
                    2, nullptr},
        AfterRecord{"RewrittenInPlaceWithItsTimeKept",
                    [](const fs::path& installed) {
                        struct stat st {};
                        ASSERT_EQ(::lstat((installed / "keep.txt").c_str(), &st), 0);
                        write_file(installed / "keep.txt", "UNCHANGED\n");
                        const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
                        // The old modification time is restored, but the rewrite changed the
                        // change time, so keep.txt is read and its new digest refuses the update.
                        ASSERT_EQ(::utimensat(AT_FDCWD, (installed / "keep.txt").c_str(), times, 0),
                                  0);
                    },
                    0, "the installed keep.txt was changed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The installer records what it installs and consults the record in a delta
// update. A record is the only proof a file gets: this one claims the
// listed content for a keep.txt that differs from it (made before the
// record, so its times match), and the update takes the file as recorded.
TEST(InstallDeltaTree, TakesTheInstallersRecordAtItsWord) {
    // keep.txt is changed to "UNCHANGED\n" with BASE's time of 1400000000 s and 0 ns, then
    // recorded as if it held the listed content.
    Scene s;
    s.prepare(BASE, with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"}}));
    const fs::path record =
        s.root / std::string(config::INSTALLED_FILES_DIR_NAME) / InstalledFiles::record_name("app");
    // install_archive in prepare already wrote a record for "app", starting with the format line
    // and the component name.
    EXPECT_TRUE(read_file(record).starts_with("zel-installed-files 1\napp\n"));

    write_file(s.installed / "keep.txt", "UNCHANGED\n");
    const timespec times[2] = {{0, UTIME_OMIT}, {1400000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (s.installed / "keep.txt").c_str(), times, 0), 0);
    record_installed(s, {{"keep.txt", "unchanged\n"}});
    auto st = install_delta_tree(s.delta_file, s.root, "app");
    ASSERT_TRUE(st) << st.error();
    // Taken at the record's word: the installed file's own bytes are kept, not the listed ones.
    EXPECT_EQ(read_file(s.installed / "keep.txt"), "UNCHANGED\n");
    EXPECT_EQ(read_file(s.installed / "lib" / "a.txt"), "alpha alpha ALPHA alpha\n");
    // The new tree has a record of its own.
    EXPECT_TRUE(read_file(record).starts_with("zel-installed-files 1\napp\n"));
}

// A staged delta, like a staged archive, leaves what is installed alone until
// its commit, and throws its rebuilt copy away when dropped: the workflow
// queues it behind the commits before it and may give up on it.
TEST(StagedDelta, DestinationChangesOnlyAtTheCommit) {
    // Each pass builds its own Scene, so the dropped pass does not see what the committed one
    // installed.
    for (const bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "committed" : "dropped");
        Scene s;
        const auto v2 = with(BASE, {{.path = "lib/a.txt", .data = "alpha alpha ALPHA alpha\n"}});
        s.prepare(BASE, v2);
        const auto before = snapshot(s.installed);
        write_file(s.tmp / "v1.bin", noise(50000, 7));
        std::string changed = read_file(s.tmp / "v1.bin");
        changed.replace(100, 2, "v2");
        write_file(s.tmp / "v2.bin", changed);
        const fs::path file_delta = s.tmp / "file.delta";
        ASSERT_TRUE(delta_maker::make_file(s.tmp / "v1.bin", s.tmp / "v2.bin", file_delta));
        ASSERT_TRUE(install_file(s.tmp / "v1.bin", s.root, "tools/x.bin"));
        {
            auto staged_tree = stage_delta_tree(s.delta_file, s.root, "app");
            auto staged_file = stage_delta_file(file_delta, s.root, "tools/x.bin");
            ASSERT_TRUE(staged_tree) << staged_tree.error();
            ASSERT_TRUE(staged_file) << staged_file.error();
            // Staging alone changes neither the tree nor the file component.
            EXPECT_EQ(snapshot(s.installed), before);
            EXPECT_EQ(read_file(s.root / "tools" / "x.bin"), read_file(s.tmp / "v1.bin"));
            if (commits) {
                // The tree is committed before the file, the order they were staged in.
                ASSERT_TRUE(staged_tree->commit());
                ASSERT_TRUE(staged_file->commit());
            }
        }
        if (commits) {
            EXPECT_EQ(snapshot(s.installed), snapshot(s.reference / "v2"));
            EXPECT_EQ(read_file(s.root / "tools" / "x.bin"), changed);
        } else {
            EXPECT_EQ(snapshot(s.installed), before);
            EXPECT_EQ(read_file(s.root / "tools" / "x.bin"), read_file(s.tmp / "v1.bin"));
        }
        // Committed or dropped, no staging directory remains at the root.
        EXPECT_FALSE(s.staging_left());
    }
}

}  // namespace
}  // namespace zel::installer
