// Archives that nobody on this project wrote: the ZIP and tar test data of
// two other languages' standard libraries, from Debian's golang-1.19-src and
// libpython3.11-testsuite packages. Every file goes through both installation
// paths, as a .zip as it is and as a .tar.gz gzipped here (after undoing its
// own xz or bzip2), and must install or fail with a clear error: never
// "unknown error", never a write next to the destination, never a tree
// larger than the few bytes these archives hold. The inputs are small, so a
// reader that loops or reads a hole of tens of gigabytes (fault 6) shows as
// a test that does not end, not as a timer. The notable files have their
// outcome in a table.
#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/stream_compare.h"
#include "installer/component_install.h"
#include "support/gzip.h"
#include "support/temp_dir.h"

namespace zel::installer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zel::testing::read_file;
using zel::testing::TempDir;
using zel::testing::write_file;

const fs::path GO_ZIP = "/usr/share/go-1.19/src/archive/zip/testdata";
const fs::path GO_TAR = "/usr/share/go-1.19/src/archive/tar/testdata";
const fs::path PYTHON = "/usr/lib/python3.11/test";

// Python keeps its archives among its tests: these are the ZIP and tar data.
std::vector<fs::path> python_files() {
    std::vector<fs::path> out;
    for (const char* name :
         {"recursion.tar", "testtar.tar", "testtar.tar.xz", "zipdir.zip", "zip_cp437_header.zip"}) {
        out.push_back(PYTHON / name);
    }
    for (const auto& e : fs::directory_iterator(PYTHON / "ziptestdata")) {
        if (e.is_regular_file()) {
            out.push_back(e.path());
        }
    }
    for (const auto& e : fs::recursive_directory_iterator(PYTHON / "test_importlib")) {
        if (e.is_regular_file() && e.path().extension() == ".zip") {
            out.push_back(e.path());
        }
    }
    return out;
}

std::vector<fs::path> corpus() {
    std::vector<fs::path> out;
    for (const fs::path& dir : {GO_ZIP, GO_TAR}) {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.is_regular_file()) {
                out.push_back(e.path());
            }
        }
    }
    for (fs::path& p : python_files()) {
        out.push_back(std::move(p));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string unxz(const std::string& data) {
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_decoder(&s, UINT64_MAX, 0), LZMA_OK);
    std::string out;
    char buffer[65536];
    s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    s.avail_in = data.size();
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK) {
        s.next_out = reinterpret_cast<std::uint8_t*>(buffer);
        s.avail_out = sizeof buffer;
        r = lzma_code(&s, LZMA_FINISH);
        out.append(buffer, sizeof buffer - s.avail_out);
    }
    EXPECT_EQ(r, LZMA_STREAM_END);
    lzma_end(&s);
    return out;
}

std::string unbzip2(const std::string& data) {
    bz_stream s{};
    EXPECT_EQ(BZ2_bzDecompressInit(&s, 0, 0), BZ_OK);
    std::string out;
    char buffer[65536];
    s.next_in = const_cast<char*>(data.data());
    s.avail_in = static_cast<unsigned>(data.size());
    int r = BZ_OK;
    while (r == BZ_OK) {
        s.next_out = buffer;
        s.avail_out = sizeof buffer;
        r = BZ2_bzDecompress(&s);
        out.append(buffer, sizeof buffer - s.avail_out);
    }
    EXPECT_EQ(r, BZ_STREAM_END);
    BZ2_bzDecompressEnd(&s);
    return out;
}

// The tar inside a file, whatever compression its name gives it.
std::string tar_of(const fs::path& file) {
    const std::string bytes = read_file(file);
    if (file.extension() == ".xz") {
        return unxz(bytes);
    }
    if (file.extension() == ".bz2") {
        return unbzip2(bytes);
    }
    return bytes;
}

// Every path below `root`, links not followed.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        out.insert(fs::relative(it->path(), root).native());
    }
    return out;
}

// What the unpacked tree takes: apparent bytes and allocated bytes.
std::pair<std::uintmax_t, std::uintmax_t> weight(const fs::path& root) {
    std::uintmax_t apparent = 0;
    std::uintmax_t allocated = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) {
            apparent += static_cast<std::uintmax_t>(st.st_size);
            allocated += static_cast<std::uintmax_t>(st.st_blocks) * 512;
        }
    }
    return {apparent, allocated};
}

enum class Path { Zip, TarGz };

// What one installation of a corpus file gave: "ok" or the error text, with
// the scratch folder's own path replaced by "DEST".
struct Outcome {
    std::string text;
    std::uintmax_t apparent = 0;
};

Outcome install(const fs::path& file, Path path) {
    TempDir tmp;
    const fs::path archive = tmp / (path == Path::Zip ? "dl/c.zip" : "dl/c.tar.gz");
    write_file(archive, path == Path::Zip ? read_file(file) : testing::gzip(tar_of(file)));
    write_file(tmp / "data" / "neighbour.txt", "kept");
    const fs::path dest = tmp / "data" / "c";
    const std::set<std::string> before = tree(tmp.path());

    const Status result = install_archive(archive, dest);

    // Nothing is written anywhere but the destination and the installer's
    // own record of the files it wrote: what lies outside is what lay there
    // before.
    std::set<std::string> after;
    for (const std::string& p : tree(tmp.path())) {
        if (p != "data/c" && !p.starts_with("data/c/") && !p.starts_with("data/.installed-files")) {
            after.insert(p);
        }
    }
    EXPECT_EQ(after, before) << "wrote outside the destination";
    EXPECT_EQ(read_file(tmp / "data" / "neighbour.txt"), "kept");

    Outcome out;
    if (fs::is_directory(dest)) {
        const auto [apparent, allocated] = weight(dest);
        out.apparent = apparent;
        // A few hundred kilobytes of archives make a few megabytes at most,
        // holes included.
        EXPECT_LT(apparent, 16u << 20);
        EXPECT_LT(allocated, 16u << 20);
    }
    if (result) {
        out.text = "ok";
    } else {
        out.text = result.error();
        for (std::size_t at; (at = out.text.find(dest.native())) != std::string::npos;) {
            out.text.replace(at, dest.native().size(), "DEST");
        }
    }
    return out;
}

// The outcomes worth pinning down; every other file only has to install or
// fail clearly.
struct Expected {
    const char* file;  // below its corpus folder
    Path path;
    const char* outcome;
};
const Expected NOTABLE[] = {
    // Fault 10: a stub in front of a ZIP whose offsets leave it out.
    {"go/zip/test-prefix.zip", Path::Zip, "ok"},
    {"python/ziptestdata/exe_with_zip", Path::Zip, "ok"},
    {"python/ziptestdata/exe_with_z64", Path::Zip, "ok"},
    {"go/zip/test-trailing-junk.zip", Path::Zip, "ok"},
    {"go/zip/test.zip", Path::Zip, "ok"},
    {"go/zip/zip64.zip", Path::Zip, "ok"},
    {"go/zip/zip64-2.zip", Path::Zip, "ok"},
    {"go/zip/readme.notzip", Path::Zip,
     "Cannot read ZIP: invalid Zip archive: Could not find EOCD"},
    // Fault 6: 60 GB of holes in 164 bytes of tar.gz.
    {"go/tar/gnu-sparse-big.tar", Path::TarGz,
     "Cannot extract tar.gz: failed to unpack `DEST/gnu-sparse`: sparse files are not supported "
     "(60000000000 bytes, 3072 of them data)"},
    {"go/tar/pax-sparse-big.tar", Path::TarGz,
     "Cannot extract tar.gz: failed to unpack `DEST/pax-sparse`: sparse files are not supported "
     "(60000000000 bytes, 3072 of them data)"},
    {"go/tar/sparse-formats.tar", Path::TarGz,
     "Cannot extract tar.gz: failed to unpack `DEST/sparse-gnu`: sparse files are not supported "
     "(200 bytes, 95 of them data)"},
    // A sparse map that covers the whole file is no sparse file.
    {"go/tar/gnu-nil-sparse-data.tar", Path::TarGz, "ok"},
    // Fault 9: these said "unknown error".
    {"go/tar/issue11169.tar", Path::TarGz,
     "Cannot extract tar.gz: Truncated tar archive: it ends inside a header or the extended data "
     "a header announced"},
    {"python/recursion.tar", Path::TarGz,
     "Cannot extract tar.gz: Truncated tar archive: it ends inside a header or the extended data "
     "a header announced"},
    // Python's own test archive holds sparse files among its others.
    {"python/testtar.tar", Path::TarGz,
     "Cannot extract tar.gz: failed to unpack `DEST/gnu/sparse`: sparse files are not supported "
     "(86016 bytes, 40960 of them data)"},
    {"python/testtar.tar.xz", Path::TarGz, "ok"},
    {"go/tar/gnu.tar", Path::TarGz, "ok"},
    {"go/tar/pax.tar", Path::TarGz, "ok"},
    {"go/tar/star.tar", Path::TarGz, "ok"},
    {"go/tar/v7.tar", Path::TarGz, "ok"},
};

fs::path corpus_path(std::string_view name) {
    if (name.starts_with("go/zip/")) {
        return GO_ZIP / name.substr(7);
    }
    if (name.starts_with("go/tar/")) {
        return GO_TAR / name.substr(7);
    }
    return PYTHON / name.substr(7);
}

class Corpus : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const fs::path& dir : {GO_ZIP, GO_TAR, PYTHON / "ziptestdata"}) {
            ASSERT_TRUE(fs::is_directory(dir))
                << dir << " is missing: scripts/install-deps.sh installs golang-1.19-src and "
                << "libpython3.11-testsuite";
        }
    }
};

TEST_F(Corpus, NotableFilesHaveTheirOutcome) {
    for (const Expected& e : NOTABLE) {
        SCOPED_TRACE(e.file);
        EXPECT_EQ(install(corpus_path(e.file), e.path).text, e.outcome);
    }
}

// Fault 9 and the rest of the corpus: every file either installs or says
// what is wrong, through either path.
TEST_F(Corpus, EveryFileInstallsOrFailsClearly) {
    // Two of Go's tar files announce a 16 GiB member: on a disk with less
    // free than that, the budget refuses them before anything is written,
    // which is as clear as the truncation found where there is room.
    const std::string no_room = "Not enough disk space to unpack into DEST: ";
    const std::map<Path, std::vector<std::string>> prefixes = {
        {Path::Zip,
         {"Cannot read ZIP: ", "ZIP entry error: ", "Cannot extract file: ", "Cannot create file: ",
          "Cannot create dir: ", "Cannot create parent dir: ", no_room}},
        {Path::TarGz, {"Cannot extract tar.gz: ", no_room}},
    };
    std::size_t installed = 0;
    for (const fs::path& file : corpus()) {
        for (const Path path : {Path::Zip, Path::TarGz}) {
            SCOPED_TRACE(file.native() + (path == Path::Zip ? " as .zip" : " as .tar.gz"));
            const Outcome out = install(file, path);
            if (out.text == "ok") {
                ++installed;
                continue;
            }
            EXPECT_THAT(out.text, Not(HasSubstr("unknown error")));
            EXPECT_THAT(out.text, Not(HasSubstr("Multi-disk")));
            bool known = false;
            for (const std::string& prefix : prefixes.at(path)) {
                known = known || out.text.starts_with(prefix);
            }
            EXPECT_TRUE(known) << out.text;
            // A category and a detail, or the unpacker's text: never empty.
            EXPECT_GT(out.text.size(), 24u) << out.text;
        }
    }
    // The corpora hold mostly good archives; a reader that refused them all
    // would pass every check above.
    EXPECT_GT(installed, 60u);
}

// Go keeps one archive in base64, a ZIP without data descriptor signatures.
std::string decode_base64(const std::string& text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = c == '\0' ? nullptr : std::strchr(table, c);
        if (at == nullptr) {
            continue;
        }
        bits = bits << 6 | static_cast<std::uint32_t>(at - table);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>(bits >> count & 0xFF));
        }
    }
    return out;
}

// Unpacked as it arrives, every ZIP of the corpora either gives the tree
// that extraction of the complete file gives, or gives up; never another
// tree, and never a tree where extraction refuses.
TEST_F(Corpus, StreamingGivesExtractionsTreeOrGivesUp) {
    std::size_t streamed = 0;
    std::size_t given_up = 0;
    for (const fs::path& file : corpus()) {
        if (file.parent_path() == GO_TAR || file.extension() == ".tar" ||
            file.extension() == ".xz") {
            continue;
        }
        const std::string bytes =
            file.extension() == ".base64" ? decode_base64(read_file(file)) : read_file(file);
        for (const std::vector<std::size_t>& chunks :
             {std::vector<std::size_t>{1, 5, 3}, std::vector<std::size_t>{65536}}) {
            SCOPED_TRACE(file.native() + fmt::format(" in pieces of {}", chunks[0]));
            if (zel::testing::streams_like_extraction(bytes, chunks)) {
                ++streamed;
            } else {
                ++given_up;
                const auto why = zel::testing::extract_streaming(bytes, chunks);
                std::cout << file.filename().native() << ": " << why.why() << "\n";
            }
        }
    }
    std::cout << streamed / 2 << " ZIP files streamed, " << given_up / 2 << " gave up\n";
    // Most of them are ordinary archives written front to back.
    EXPECT_GT(streamed, 2 * 20u);
}

}  // namespace
}  // namespace zel::installer
