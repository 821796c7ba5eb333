// The hashing of unpacked files beside the unpacking: every file handed over
// is read back whole, in the order handed over, and what the unpackers hand
// over is each file they wrote, by its path on disk.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/file_hasher.h"
#include "archive/tar_extract.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel {
namespace confined {

// Field-wise equality and printing let EXPECT_EQ compare and show vectors of PathDigest. They sit
// in `confined`, the namespace of PathDigest, so that argument-dependent lookup finds them.
bool operator==(const confined::PathDigest& a, const confined::PathDigest& b) {
    return a.path == b.path && a.sha256 == b.sha256;
}

std::ostream& operator<<(std::ostream& os, const confined::PathDigest& d) {
    return os << d.path << " " << d.sha256;
}

}  // namespace confined

namespace installer {

namespace {

namespace fs = std::filesystem;

using zel::testing::build_tar_gz;
using zel::testing::TarItem;
using zel::testing::TempDir;
using zel::testing::write_file;

// When ::open fails, the descriptor is -1. The tests below pass it to the hasher without checking.
UniqueFd open_read(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Forty copies of one small file are added, then the big file, a directory and the empty file. The
// directory's name must be missing from the result, and every other name must appear in the order
// it was added.
TEST(FileHasher, DigestsComeInTheOrderHandedOverAndUnreadableFilesHaveNone) {
    TempDir tmp;
    const std::string big(3 << 20, 'x');  // beyond one read
    write_file(tmp / "big", big);
    write_file(tmp / "empty", "");
    write_file(tmp / "small", "small\n");
    fs::create_directory(tmp / "dir");

    archive::FileHasher hasher;
    // More files than may wait at once, so that handing over waits too.
    std::vector<confined::PathDigest> expected;
    for (int i = 0; i < 40; ++i) {
        hasher.add(open_read(tmp / "small"), "small-" + std::to_string(i));
        expected.push_back({"small-" + std::to_string(i), sha256_hex("small\n")});
    }
    hasher.add(open_read(tmp / "big"), "big");
    // open with O_RDONLY succeeds on a directory, but reading from it fails. That is why
    // `expected` has no entry for this name.
    hasher.add(open_read(tmp / "dir"), "a directory reads as nothing");
    hasher.add(open_read(tmp / "empty"), "empty");
    expected.push_back({"big", sha256_hex(big)});
    expected.push_back({"empty", sha256_hex("")});
    // A single comparison checks both the digests and their order.
    EXPECT_EQ(hasher.finish(), expected);
}

// Twenty files are handed over and the hasher then leaves scope without finish. The test passes
// only if that destruction returns.
TEST(FileHasher, AnUnpackingGivenUpDoesNotWaitForTheRest) {
    TempDir tmp;
    write_file(tmp / "small", "small\n");
    archive::FileHasher hasher;
    for (int i = 0; i < 20; ++i) {
        hasher.add(open_read(tmp / "small"), "small");
    }
}  // no finish: the destructor returns

// The archive holds a repeated name, a directory, a symlink to it, a file written through that
// link, a hard link and 200000 zero bytes. In the expected list, both versions of a.txt appear in
// archive order, the file written through `lnk` appears under real/, and `lnk`, `hard` and the
// directory do not appear.
TEST(FileHasher, TheTarUnpackerHandsOverEveryFileByItsPathOnDisk) {
    TempDir tmp;
    const std::string sparse_like(200000, '\0');
    const fs::path archive = tmp / "c.tar.gz";
    write_file(archive, build_tar_gz({{.path = "a.txt", .data = "first"},
                                      {.path = "a.txt", .data = "second"},
                                      {.path = "real/", .type = '5'},
                                      {.path = "real/first.txt", .data = "1"},
                                      {.path = "lnk", .type = '2', .link = "real"},
                                      {.path = "lnk/f.txt", .data = "through the link"},
                                      {.path = "hard", .type = '1', .link = "a.txt"},
                                      {.path = "zeros", .data = sparse_like}}));
    fs::create_directories(tmp / "out");
    const UniqueFd fd = open_read(archive);
    archive::FileHasher hasher;
    // `{}` and nullptr fill the parameters this test does not exercise; only the hasher pointer
    // matters here.
    auto st = archive::unpack_tar_gz(fd.get(), tmp / "out", {}, nullptr, &hasher);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(hasher.finish(),
              (std::vector<confined::PathDigest>{{"a.txt", sha256_hex("first")},
                                                 {"a.txt", sha256_hex("second")},
                                                 {"real/first.txt", sha256_hex("1")},
                                                 {"real/f.txt", sha256_hex("through the link")},
                                                 {"zeros", sha256_hex(sparse_like)}}));
}

}  // namespace
}  // namespace installer
}  // namespace zel
