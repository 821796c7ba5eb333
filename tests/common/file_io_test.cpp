// The shared low-level file work: what a replaced or copied file looks like
// after a failure (the old content, no temporary file), digests across read
// boundaries, the verified rename of a downloaded file, and the ASCII helpers.
// Short and interrupted writes cannot be provoked here for real; a full
// device and a directory in the way can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The size of one read of the digest and copy functions.
constexpr std::size_t BLOCK = 256 << 10;

// Gathers the bare names of a folder's direct entries, so tests can check that nothing, such as a
// leftover temporary file, was added or lost.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Builds deterministic test content that does not repeat every 256 bytes: i*131 alone would, so
// i>>9 is xored in and changes the bytes every 512. For example, byte 1 is 131 and byte 513 is
// 131^1 = 130, so a block written to the wrong place changes the result.
std::string pattern(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    return content;
}

TEST(WriteAllTest, WritesEverythingInLimitedCalls) {
    TempDir tmp;
    const std::string content = pattern(100'003);
    UniqueFd fd(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // Taking 4099 as the most bytes per call, as the test's name has it, 100'003 bytes need 24
    // full calls and a last one of 1627, so the loop must go on after each partial amount.
    ASSERT_TRUE(write_all(fd.get(), content.data(), content.size(), 4099));
    EXPECT_EQ(read_file(tmp / "out"), content);
}

TEST(WriteAllTest, FullDeviceGivesTheSystemError) {
    UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // /dev/full refuses every write with ENOSPC, which gives a real write failure without filling
    // a disk.
    auto written = write_all(fd.get(), "abc");
    ASSERT_FALSE(written);
    // Errors are text: the system message, then the errno number in parentheses.
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
}

TEST(ReplaceFileAtomicallyTest, ReplacesContentAndLeavesOnlyTheFile) {
    TempDir tmp;
    write_file(tmp / "state.json", "old");
    // Afterwards the folder holds only the target, so the temporary name given as the third
    // argument did not stay behind.
    ASSERT_TRUE(replace_file_atomically(tmp / "state.json", "new content", tmp / "state.json.tmp"));
    EXPECT_EQ(read_file(tmp / "state.json"), "new content");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});

    // A temporary file left by an interrupted earlier run is taken over.
    write_file(tmp / "state.json.tmp", "a much longer leftover of an earlier run");
    // Empty content against a longer leftover shows that the leftover is truncated rather than
    // written over in place, since any remaining byte would show in the target.
    ASSERT_TRUE(replace_file_atomically(tmp / "state.json", "", tmp / "state.json.tmp"));
    EXPECT_EQ(read_file(tmp / "state.json"), "");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});
}

TEST(ReplaceFileAtomicallyTest, FailureKeepsTheOldContentAndNoTemporaryFile) {
    // Each case breaks one step of the replacement in a fresh folder and names the exact error
    // text expected.
    struct Case {
        const char* name;
        // Prepares the folder; the target "file" holds "old" beforehand.
        std::function<void(const fs::path&)> setup;
        fs::path target;
        fs::path temp;
        std::string error;
    };
    // In the second case the target is a non-empty folder, so only the last step can fail; in the
    // third the temporary file's folder does not exist, so nothing can be created.
    const std::vector<Case> cases = {
        // The temporary name leads to a device that takes no bytes: the write
        // itself fails, as on a full disk.
        {"write fails",
         [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "file.tmp"); }, "file",
         "file.tmp", "No space left on device (os error 28)"},
        {"directory in the way of the rename",
         [](const fs::path& dir) { write_file(dir / "dir" / "inside", "kept"); }, "dir", "dir.tmp",
         "Is a directory (os error 21)"},
        {"temporary folder missing", [](const fs::path&) {}, "file", "missing/file.tmp",
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "file", "old");
        c.setup(tmp.path());
        // Taken after setup, so entries the setup made count as ones that must survive.
        const auto before = names_in(tmp.path());
        auto replaced = replace_file_atomically(tmp / c.target, "new", tmp / c.temp);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), c.error);
        EXPECT_EQ(read_file(tmp / "file"), "old");
        auto after = names_in(tmp.path());
        // The temporary name must be gone after a failure, even when setup made it as a link
        // beforehand.
        EXPECT_FALSE(after.contains(c.temp.filename().string()));
        // Adding the temporary name back lets the includes check ask only that no other entry,
        // such as the folder in the way, vanished.
        after.insert(c.temp.filename().string());
        EXPECT_TRUE(std::ranges::includes(after, before));
    }
    // The device behind the link stays: only the link is removed.
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(CopyFileAtomicallyTest, CopyGetsTheModeAndReplacesTheTarget) {
    TempDir tmp;
    // Two full reads and a third of 5 bytes, so the copy must handle a short final read.
    const std::string content = pattern(2 * BLOCK + 5);
    write_file(tmp / "source", content);
    fs::permissions(tmp / "source", fs::perms(0644));
    write_file(tmp / "bin" / "target", "old launcher");
    fs::permissions(tmp / "bin" / "target", fs::perms(0600));

    // The mode comes from the argument: 0750 differs from both the source's 0644 and the old
    // target's 0600.
    ASSERT_TRUE(copy_file_atomically(tmp / "source", tmp / "bin" / "target", 0750));
    EXPECT_EQ(read_file(tmp / "bin" / "target"), content);
    EXPECT_EQ(mode_of(tmp / "bin" / "target"), fs::perms(0750));
    EXPECT_EQ(names_in(tmp / "bin"), std::set<std::string>{"target"});

    write_file(tmp / "empty", "");
    // An empty source still replaces the target and still takes the new mode.
    ASSERT_TRUE(copy_file_atomically(tmp / "empty", tmp / "bin" / "target", 0755));
    EXPECT_EQ(read_file(tmp / "bin" / "target"), "");
    EXPECT_EQ(mode_of(tmp / "bin" / "target"), fs::perms(0755));
}

TEST(CopyFileAtomicallyTest, FailureKeepsTheTargetAndNoTemporaryFile) {
    TempDir tmp;
    write_file(tmp / "bin" / "target", "old launcher");
    fs::create_directories(tmp / "a-directory");

    // A missing source fails at the open, before the target is touched.
    auto missing = copy_file_atomically(tmp / "missing", tmp / "bin" / "target", 0755);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Opening a directory succeeds; reading it fails half-way into the copy.
    auto unreadable = copy_file_atomically(tmp / "a-directory", tmp / "bin" / "target", 0755);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Is a directory (os error 21)");

    // Neither failure changed the target's content or left anything beside it in its folder.
    EXPECT_EQ(read_file(tmp / "bin" / "target"), "old launcher");
    EXPECT_EQ(names_in(tmp / "bin"), std::set<std::string>{"target"});
    // Temporary copies are hidden names made of a dot, the target's name and a dot, the prefix any
    // leftover in the folder above would have carried.
    EXPECT_EQ(copy_temp_prefix(tmp / "bin" / "target"), ".target.");
}

TEST(PwriteAllTest, WritesAtTheOffsetAndLeavesTheDescriptorsOffset) {
    TempDir tmp;
    const std::string content = pattern(100'003);
    UniqueFd fd(::open((tmp / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(write_all(fd.get(), "head"));
    // Offset 10 lies past the 4 bytes written so far, so the file gets a hole that reads back as
    // six zero bytes.
    ASSERT_TRUE(pwrite_all(fd.get(), content.data(), content.size(), 10));
    // The descriptor's offset stays at 4, just after "head", although 100'003 bytes were written
    // from offset 10.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 4);
    EXPECT_EQ(read_file(tmp / "out"), "head" + std::string(6, '\0') + content);

    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    // Positioned writes report the same error text as plain ones.
    auto refused = pwrite_all(full.get(), "abc", 3, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No space left on device (os error 28)");
}

TEST(ReplaceFileContentsTest, WritesThroughThisProcesssTemporaryName) {
    TempDir tmp;
    write_file(tmp / "state.json", "old");
    // What a save of this process that was cut off left is taken over.
    const std::string temp = "state.json.tmp-" + std::to_string(::getpid());
    // Longer than the new content, so any byte of it left in place would show.
    write_file(tmp / temp, "a much longer leftover of an earlier save");
    // No temporary name is passed here; the leftover under this process's id is the one taken
    // over, and it is gone afterwards.
    ASSERT_TRUE(replace_file_contents(tmp / "state.json", "new"));
    EXPECT_EQ(read_file(tmp / "state.json"), "new");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});

    // A missing folder fails at once with the system error.
    auto missing = replace_file_contents(tmp / "missing" / "state.json", "new");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(TempNamesTest, EachCallMakesANewPrivateName) {
    TempDir tmp;
    std::set<std::string> made;
    for (int i = 0; i < 2; ++i) {
        // The six X characters are replaced in place in name, so each call needs a fresh copy of
        // the template.
        std::string name = (tmp / "part.XXXXXX").native();
        UniqueFd fd(make_temp_file(name));
        ASSERT_TRUE(fd.valid()) << name;
        // The descriptor is close-on-exec, and the file is readable and writable by its owner
        // alone.
        EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(mode_of(name), fs::perms(0600));
        EXPECT_TRUE(fs::path(name).filename().native().starts_with("part."));
        made.insert(name);
    }
    // Two calls with the same template gave two different names.
    EXPECT_EQ(made.size(), 2u);
    std::string nowhere = (tmp / "missing" / "part.XXXXXX").native();
    // Failure here gives -1 with errno set, not an error value with text.
    EXPECT_EQ(make_temp_file(nowhere), -1);
    EXPECT_EQ(errno, ENOENT);

    // The folder comes from TMPDIR, as for every other program.
    const char* saved = std::getenv("TMPDIR");
    // Copied, since the string getenv returns may change once setenv runs.
    const std::string before = saved ? saved : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Both calls run while TMPDIR is changed; their results are checked only after it is restored.
    auto folder = make_temp_directory("zel-test-");
    ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
    auto no_folder = make_temp_directory("zel-test-");
    if (saved) {
        ::setenv("TMPDIR", before.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->parent_path(), tmp.path());
    EXPECT_TRUE(folder->filename().native().starts_with("zel-test-"));
    // The name is the prefix plus six generated characters, the same length as a template ending
    // in six X characters.
    EXPECT_EQ(folder->filename().native().size(), std::string("zel-test-XXXXXX").size());
    EXPECT_TRUE(fs::is_directory(*folder));
    // Owner-only access, like the temporary files above.
    EXPECT_EQ(mode_of(*folder), fs::perms(0700));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
}

// The self-update's last step: only the file whose digest was checked takes
// the target's place, in one rename, or nothing moves at all.
TEST(RenameVerifiedTest, RenamesOnlyTheVerifiedFile) {
    const std::string content = pattern(BLOCK + 7);
    const std::string digest = sha256_hex(content);
    // The same digest in upper case; the case below expects it to be refused, so the comparison is
    // case-sensitive.
    std::string upper = digest;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Case {
        const char* name;
        // Prepares the folder beyond "new" (holding `content`) and "target"
        // (holding "old").
        std::function<void(const fs::path&)> setup;
        fs::path source;
        fs::path target;
        std::string expected;  // the digest asked for
        std::string error;     // empty: renamed
    };
    // The failing cases cover the digest check, opening the source, and the rename itself with a
    // folder or a missing folder at the target.
    const std::vector<Case> cases = {
        {"verified", [](const fs::path&) {}, "new", "target", digest, ""},
        {"a link at the target is replaced, not followed",
         [](const fs::path& dir) {
             write_file(dir / "elsewhere", "old");
             // The target becomes a relative link to "elsewhere", which holds "old"; success must
             // replace the link itself and leave "elsewhere" unchanged.
             fs::remove(dir / "target");
             fs::create_symlink("elsewhere", dir / "target");
         },
         "new", "target", digest, ""},
        {"another digest", [](const fs::path&) {}, "new", "target", std::string(64, '0'),
         "SHA256 mismatch: expected " + std::string(64, '0') + ", got " + digest},
        {"digest asked for in upper case", [](const fs::path&) {}, "new", "target", upper,
         "SHA256 mismatch: expected " + upper + ", got " + digest},
        {"source missing", [](const fs::path&) {}, "missing", "target", digest,
         "No such file or directory (os error 2)"},
        {"source is a folder", [](const fs::path& dir) { fs::create_directories(dir / "folder"); },
         "folder", "target", digest, "Is a directory (os error 21)"},
        {"folder in the way of the rename",
         [](const fs::path& dir) { write_file(dir / "in-the-way" / "inside", "kept"); }, "new",
         "in-the-way", digest, "Is a directory (os error 21)"},
        {"target's folder missing", [](const fs::path&) {}, "new", "missing/target", digest,
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "new", content);
        // The source is 0600, so a 0755 target after success shows that the mode argument was
        // applied.
        fs::permissions(tmp / "new", fs::perms(0600));
        write_file(tmp / "target", "old");
        c.setup(tmp.path());
        // Each case starts again from a fresh folder holding "new" and "target".
        auto renamed = rename_verified(tmp / c.source, tmp / c.target, c.expected, 0755);
        if (c.error.empty()) {
            ASSERT_TRUE(renamed) << renamed.error();
            // The source name is gone: the file was moved, not copied.
            EXPECT_FALSE(fs::exists(tmp / c.source));
            EXPECT_FALSE(fs::is_symlink(tmp / c.target));
            EXPECT_EQ(read_file(tmp / c.target), content);
            EXPECT_EQ(mode_of(tmp / c.target), fs::perms(0755));
            // Only the link case creates "elsewhere"; it must still hold "old", so nothing was
            // written through the link.
            if (fs::exists(tmp / "elsewhere")) {
                EXPECT_EQ(read_file(tmp / "elsewhere"), "old");
            }
        } else {
            ASSERT_FALSE(renamed);
            EXPECT_EQ(renamed.error(), c.error);
            // On any failure nothing moves: "target" still holds "old" and the source keeps its
            // content.
            EXPECT_EQ(read_file(tmp / "target"), "old");
            EXPECT_EQ(read_file(tmp / "new"), content);
        }
    }
}

TEST(FileDigestTest, EmptyFileAndBlockBoundaries) {
    TempDir tmp;
    write_file(tmp / "empty", "");
    // The well-known SHA-256 of zero bytes, so an empty file hashes as no input at all.
    EXPECT_EQ(*file_sha256_hex(tmp / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One byte short of a read, exactly one read, exactly three, and one byte into a fourth.
    for (std::size_t size : {BLOCK - 1, BLOCK, 3 * BLOCK, 3 * BLOCK + 1}) {
        SCOPED_TRACE(size);
        const std::string content = pattern(size);
        write_file(tmp / "file", content);
        EXPECT_EQ(*file_sha256_hex(tmp / "file"), sha256_hex(content));
        UniqueFd fd(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
        // fd_sha256 also reports the byte count, which must equal the file's size.
        auto digest = fd_sha256(fd.get());
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->sha256, sha256_hex(content));
        EXPECT_EQ(digest->size, size);
    }
}

// The downloader hashes a kept part and then appends at the descriptor's
// offset: the hashing must stop exactly at the limit.
TEST(FileDigestTest, LimitStopsAtTheByteAndLeavesTheOffsetThere) {
    TempDir tmp;
    const std::string content = pattern(BLOCK + 1000);
    write_file(tmp / "file", content);
    UniqueFd fd(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    // Limit 0 must read nothing; BLOCK + 1 needs one full read and then exactly one more byte, not
    // a second full block.
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{BLOCK + 1}}) {
        SCOPED_TRACE(limit);
        // Rewound each time, since the previous pass left the offset at its limit.
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        Sha256 hash;
        auto fed = hash_fd(fd.get(), hash, limit);
        ASSERT_TRUE(fed);
        EXPECT_EQ(*fed, limit);
        // The offset lands exactly on the limit, so data appended at the descriptor's offset
        // follows the hashed part with no gap or overlap.
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(limit));
        EXPECT_EQ(hash.hex_digest(), sha256_hex(content.substr(0, limit)));
    }
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    Sha256 hash;
    // A limit past the end is allowed; the count returned is what the file actually had.
    auto fed = hash_fd(fd.get(), hash, content.size() + 1);
    ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, content.size());  // the file ended first
}

TEST(FileDigestTest, FailuresCarryTheSystemError) {
    TempDir tmp;
    fs::create_directories(tmp / "dir");
    EXPECT_EQ(file_sha256_hex(tmp / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(file_sha256_hex(tmp / "dir").error(), "Is a directory (os error 21)");
    // read_whole_file carries the same error text as the digest functions.
    EXPECT_EQ(read_whole_file(tmp / "dir").error(), "Is a directory (os error 21)");
    write_file(tmp / "text", pattern(20000));
    // Without a cap argument, 20000 bytes are read whole.
    EXPECT_EQ(*read_whole_file(tmp / "text"), pattern(20000));
}

// The local records are read with a cap: a larger file fails once the cap is
// read, so a huge (here sparse) file costs no more than the cap.
TEST(FileDigestTest, ReadWholeFileStopsAtItsCap) {
    TempDir tmp;
    write_file(tmp / "text", pattern(20000));
    // A cap equal to the size succeeds; one byte less fails.
    EXPECT_EQ(*read_whole_file(tmp / "text", 20000), pattern(20000));
    EXPECT_EQ(read_whole_file(tmp / "text", 19999).error(), "larger than 19999 bytes");
    write_file(tmp / "huge", "");
    // 64 << 30 is 64 GiB of holes; the 1 << 20 cap, 1048576 bytes as the message shows, must stop
    // the read long before that.
    fs::resize_file(tmp / "huge", 64ull << 30);
    EXPECT_EQ(read_whole_file(tmp / "huge", 1 << 20).error(), "larger than 1048576 bytes");
}

TEST(AsciiTest, OnlyAsciiLettersFold) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // '@' and '`', like '[' and '{', are 32 apart, the same gap as between the cases of a letter,
    // so folding by that gap alone would wrongly call them equal.
    const std::vector<Case> cases = {
        {"ETag", "etag", true},
        {"Content-Range", "CONTENT-RANGE", true},
        {"ETag", "ETag2", false},
        {"", "", true},
        // Bytes outside ASCII never fold, whatever the locale.
        {"\xc3\x84", "\xc3\xa4", false},
        // '@' and '`' sit next to 'A' and 'a' but are no letters.
        {"@", "`", false},
        {"[", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(equal_nocase(c.a, c.b), c.equal);
    }
    // Only A to Z are lowered; bytes above 127 pass through unchanged.
    EXPECT_EQ(ascii_lower("Program Files\xc3\x84Z"), "program files\xc3\x84z");
    EXPECT_TRUE(starts_with_nocase("HTTP/1.1 200 OK", "http/"));
    // A text shorter than the prefix is no match.
    EXPECT_FALSE(starts_with_nocase("HTT", "http/"));
}

TEST(AsciiTest, TrimTakesOnlyTheGivenBlanksFromBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
    };
    // The blanks argument is the whole set removed: other characters, such as a line end, stay
    // even at the very end, and text made only of blanks trims to empty.
    const std::vector<Case> cases = {
        {" \t\"abc\" \t", " \t", "\"abc\""},
        {"a b", " \t", "a b"},
        {" \t ", " \t", ""},
        {"", " \t", ""},
        {"value\r\n", " \t", "value\r\n"},
        {" value \r\n", " \t\r\n", "value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim(c.text, c.blanks), c.trimmed);
    }
}

}  // namespace
}  // namespace zel
