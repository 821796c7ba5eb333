// Archives staged from a stream of their bytes while they download: what the
// stage holds then is what staging the complete file gives, and whenever the
// streamed tree cannot be used the complete file is staged instead, with its
// own errors, and what is installed stays as it was until the swap.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "common/byte_source.h"
#include "installer/archive_install.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel::installer {
namespace {

using ::testing::StartsWith;
using zel::testing::build_tar_gz;
using zel::testing::build_zip;
using zel::testing::read_file;
using zel::testing::TarItem;
using zel::testing::TempDir;
using zel::testing::write_file;

std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string());
    return out;
}

// Hands out `bytes` in small pieces, then the end; or, with `fail_at`, an
// error once that many bytes went out.
class PiecesSource final : public ByteSource {
  public:
    explicit PiecesSource(std::string bytes, std::optional<std::size_t> fail_at = std::nullopt)
        : bytes_(std::move(bytes)), fail_at_(fail_at) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (fail_at_ && at_ >= *fail_at_)
            return fail("the download started again from the beginning");
        std::size_t n = std::min({out.size(), bytes_.size() - at_, std::size_t{3001}});
        if (fail_at_)
            n = std::min(n, *fail_at_ - at_);
        std::memcpy(out.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    std::string bytes_;
    std::optional<std::size_t> fail_at_;
    std::size_t at_ = 0;
};

struct Scene {
    TempDir tmp;
    fs::path root = tmp / "data";
    fs::path relative = "runtime";
    fs::path dest = root / relative;
    fs::path archive(std::string_view name, const std::string& bytes) {
        fs::path p = tmp / "dl" / std::string(name);
        write_file(p, bytes);
        return p;
    }
    fs::path staging() const { return root / ".install-staging"; }
};

std::string runtime_tar_gz(const std::string& tag) {
    return build_tar_gz({
        {.path = "bin/", .type = '5', .mode = 0755},
        {.path = "bin/java", .data = "#!/bin/sh\necho " + tag + "\n", .mode = 0644},
        {.path = "lib/notes.txt", .data = "notes " + tag},
    });
}

// A tar.gz staged from the stream is the tree the complete file gives:
// files, folders, programs made executable, the download removed once used.
TEST(StreamedStage, TarGzFromTheStreamIsWhatTheCompleteFileGives) {
    Scene s;
    write_file(s.dest / "old.txt", "old");
    const std::string bytes = runtime_tar_gz("v2");
    const fs::path archive = s.archive("runtime.tar.gz", bytes);
    auto streamed = StreamedStage::open(archive, s.root, s.relative, bytes.size());
    ASSERT_TRUE(streamed) << streamed.error();
    PiecesSource source(bytes);
    streamed->unpack(source);
    EXPECT_EQ(streamed->unusable(), "");
    // Nothing installed changes before the commit.
    EXPECT_EQ(tree(s.dest), (std::set<std::string>{"old.txt"}));
    auto staged = streamed->complete(SourceAfterUse::Remove);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_FALSE(fs::exists(archive));
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(tree(s.dest), (std::set<std::string>{"bin", "bin/java", "lib", "lib/notes.txt"}));
    EXPECT_EQ(fs::status(s.dest / "bin" / "java").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(read_file(s.dest / "lib" / "notes.txt"), "notes v2");
    EXPECT_FALSE(fs::exists(s.staging()));
}

// A stream that stops (the download started again), a ZIP the stream could
// not give, a stream that never came: the complete file is staged instead.
TEST(StreamedStage, UnusableStreamGivesWayToTheCompleteFile) {
    const std::string tar = runtime_tar_gz("v3");
    const std::string zip = build_zip({{.name = "bin/java", .data = "zip v3"}});
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        std::optional<std::size_t> fail_at;  // of the stream; nullopt: whole
        bool unpack;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"tar.gz stream restarted",
         "r.tar.gz",
         tar,
         tar.size() / 2,
         true,
         {"bin", "bin/java", "lib", "lib/notes.txt"}},
        {"tar.gz never unpacked",
         "r.tgz",
         tar,
         std::nullopt,
         false,
         {"bin", "bin/java", "lib", "lib/notes.txt"}},
        {"zip", "r.zip", zip, std::nullopt, true, {"bin", "bin/java"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        write_file(s.dest / "old.txt", "old");
        const fs::path archive = s.archive(c.file, c.bytes);
        auto streamed = StreamedStage::open(archive, s.root, s.relative, c.bytes.size());
        ASSERT_TRUE(streamed) << streamed.error();
        if (c.unpack) {
            PiecesSource source(c.bytes, c.fail_at);
            streamed->unpack(source);
        }
        if (c.fail_at) {
            EXPECT_EQ(streamed->unusable(), "the download started again from the beginning");
        }
        auto staged = streamed->complete();
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_TRUE(staged->commit());
        EXPECT_EQ(tree(s.dest), c.expected);
        EXPECT_TRUE(fs::exists(archive));  // kept, as asked
    }
}

// An archive the installer refuses fails with the error staging the
// complete file gives, and the installed tree stays.
TEST(StreamedStage, RefusedArchiveFailsWithTheErrorOfTheCompleteFile) {
    const std::string escaping = build_tar_gz({
        {.path = "out", .type = '2', .link = "../../elsewhere"},
        {.path = "out/x", .data = "x"},
    });
    Scene reference;
    write_file(reference.dest / "old.txt", "old");
    auto expected =
        stage_archive(reference.archive("e.tar.gz", escaping), reference.root, reference.relative);
    ASSERT_FALSE(expected);

    Scene s;
    write_file(s.dest / "old.txt", "old");
    const fs::path archive = s.archive("e.tar.gz", escaping);
    auto streamed = StreamedStage::open(archive, s.root, s.relative, escaping.size());
    ASSERT_TRUE(streamed) << streamed.error();
    PiecesSource source(escaping);
    streamed->unpack(source);
    EXPECT_NE(streamed->unusable(), "");
    auto staged = streamed->complete();
    ASSERT_FALSE(staged);
    std::string same = expected.error();
    same.replace(same.find(reference.root.string()), reference.root.string().size(),
                 s.root.string());
    EXPECT_EQ(staged.error(), same);
    EXPECT_EQ(tree(s.dest), (std::set<std::string>{"old.txt"}));
    EXPECT_FALSE(fs::exists(s.tmp / "elsewhere"));
}

// The other half of SpaceBudgetReachedWhileStreaming, in a fresh process of
// this binary with a 16 MiB file system of its own (a private mount
// namespace), so the test fills no real disk.
TEST(StreamedStage, DISABLED_SpaceBudgetChild) {
    TempDir tmp;
    const fs::path small = tmp / "small";
    const auto tmpfs = zel::testing::PrivateTmpfs::mount(small, "size=16m");
    if (!tmpfs) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    const fs::path root = small / "data";
    write_file(root / "runtime" / "old.txt", "old");
    // 24 MiB of zeros pack into a few KiB.
    const std::string bytes = build_tar_gz({
        {.path = "small.txt", .data = "small"},
        {.path = "big.bin", .data = std::string(24u << 20, '\0')},
    });
    const fs::path archive = root / "temp" / "runtime.tar.gz";
    write_file(archive, bytes);
    auto streamed = StreamedStage::open(archive, root, "runtime", bytes.size());
    ASSERT_TRUE(streamed) << streamed.error();
    PiecesSource source(bytes);
    streamed->unpack(source);
    EXPECT_THAT(streamed->unusable(),
                StartsWith("Not enough disk space to unpack into " + (root / "runtime").string()));
    auto staged = streamed->complete(SourceAfterUse::Remove);
    ASSERT_FALSE(staged);
    EXPECT_THAT(staged.error(),
                StartsWith("Not enough disk space to unpack into " + (root / "runtime").string()));
    EXPECT_EQ(tree(root / "runtime"), (std::set<std::string>{"old.txt"}));
    EXPECT_FALSE(fs::exists(root / ".install-staging"));
}

TEST(StreamedStage, SpaceBudgetReachedWhileStreaming) {
    zel::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto child =
        zel::testing::run_disabled_test("StreamedStage.DISABLED_SpaceBudgetChild", options);
    if (child.out.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "needs a private mount namespace (root)";
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace zel::installer
