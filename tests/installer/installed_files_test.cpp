// The installer's record of the files it put in place: a digest is given back
// only for the very file recorded, unchanged since, and a record that is
// damaged, of another destination or too large is no record at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "installer/installed_files.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace zel::installer {
namespace {

using zel::testing::read_file;
using zel::testing::TempDir;
using zel::testing::write_file;

UniqueFd open_dir(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A moment long after every file written so far: each has settled by then.
timespec after_everything() {
    timespec now{};
    EXPECT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    now.tv_sec += 60;
    return now;
}

timespec plus_ms(timespec t, long ms) {
    t.tv_nsec += ms * 1'000'000;
    t.tv_sec += t.tv_nsec / 1'000'000'000;
    t.tv_nsec %= 1'000'000'000;
    return t;
}

// A data directory with the tree "app" holding two files, recorded.
struct Scene {
    TempDir tmp;
    fs::path root = tmp / "data";
    fs::path app = root / "app";
    UniqueFd root_fd;

    Scene() {
        write_file(app / "a.txt", "alpha\n");
        write_file(app / "lib" / "b.bin", "bravo\n");
        root_fd = open_dir(root);
    }
    // Records `files` as the installer does, deciding the settle rule at `now`.
    void record(const std::vector<confined::PathDigest>& files,
                const timespec& now = after_everything()) {
        UniqueFd tree = open_dir(app);
        InstalledFiles::record(root_fd.get(), "app", tree.get(), files, now);
    }
    std::vector<confined::PathDigest> digests() const {
        return {{"a.txt", sha256_hex("alpha\n")}, {"lib/b.bin", sha256_hex("bravo\n")}};
    }
    fs::path record_file() const {
        return root / std::string(config::INSTALLED_FILES_DIR_NAME) /
               InstalledFiles::record_name("app");
    }
    InstalledFiles load() const { return InstalledFiles::load(root_fd.get(), "app"); }
};

TEST(InstalledFiles, UnchangedFilesAreKnownByTheirRecordedDigest) {
    Scene s;
    s.record(s.digests());
    const InstalledFiles loaded = s.load();
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.digest("a.txt", stat_of(s.app / "a.txt")), sha256_hex("alpha\n"));
    EXPECT_EQ(loaded.digest("lib/b.bin", stat_of(s.app / "lib" / "b.bin")), sha256_hex("bravo\n"));
    EXPECT_EQ(loaded.digest("c.txt", stat_of(s.app / "a.txt")), std::nullopt);
    // Another file's description never matches a recorded path.
    EXPECT_EQ(loaded.digest("a.txt", stat_of(s.app / "lib" / "b.bin")), std::nullopt);
}

// Whatever happens to a recorded file afterwards, even with its size and
// modification time kept, it is no longer the file recorded.
TEST(InstalledFiles, AnyChangeAfterTheRecordLosesTheDigest) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& file);
    } cases[] = {
        {"rewritten, same size and time",
         [](const fs::path& f) {
             const struct stat before = stat_of(f);
             write_file(f, "ALPHA\n");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
        {"mode set to what it was",
         [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), stat_of(f).st_mode & 07777), 0); }},
        {"replaced by a copy",
         [](const fs::path& f) {
             const fs::path copy = f.string() + ".copy";
             fs::copy_file(f, copy);
             fs::rename(copy, f);
         }},
        {"hard linked elsewhere",
         [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.record(s.digests());
        c.change(s.app / "a.txt");
        EXPECT_EQ(s.load().digest("a.txt", stat_of(s.app / "a.txt")), std::nullopt);
        EXPECT_EQ(s.load().digest("lib/b.bin", stat_of(s.app / "lib" / "b.bin")),
                  sha256_hex("bravo\n"));
    }
}

TEST(InstalledFiles, OnlySettledRegularFilesAreRecordedAndTheLastEntryOfAPathWins) {
    Scene s;
    fs::create_symlink("a.txt", s.app / "link");
    s.record({{"a.txt", sha256_hex("earlier")},
              {"link", sha256_hex("a link")},
              {"missing", sha256_hex("nothing")},
              {"a.txt", sha256_hex("alpha\n")}});
    const InstalledFiles loaded = s.load();
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.digest("a.txt", stat_of(s.app / "a.txt")), sha256_hex("alpha\n"));

    // Regression: this case slept 30 ms against the 20 ms rule on the real
    // clock, and failed on a loaded machine. The rule's two ticks, decided
    // at a moment of the test's own.
    write_file(s.app / "fresh.txt", "just written\n");
    const struct stat fresh = stat_of(s.app / "fresh.txt");
    const timespec changed = platform::change_time(fresh);
    // A time without a fraction stands for a whole-second file system.
    const long tick_ms = changed.tv_nsec == 0 ? 1000 : 10;
    for (const auto& [ms, recorded] : {std::pair{2 * tick_ms - 1, false}, {2 * tick_ms, true}}) {
        SCOPED_TRACE(ms);
        s.record({{"fresh.txt", sha256_hex("just written\n")}}, plus_ms(changed, ms));
        EXPECT_EQ(s.load().digest("fresh.txt", fresh).has_value(), recorded);
    }
}

TEST(InstalledFiles, ADamagedOrForeignRecordIsNoRecord) {
    struct Case {
        const char* name;
        std::string (*damage)(const std::string& text);
    } cases[] = {
        {"cut short", [](const std::string& t) { return t.substr(0, t.size() - 3); }},
        {"empty", [](const std::string&) { return std::string(); }},
        {"another header",
         [](const std::string& t) { return "zel-installed-files 2" + t.substr(t.find('\n')); }},
        {"another destination",
         [](const std::string& t) {
             std::string out = t;
             out.replace(out.find("\napp\n"), 5, "\nother\n");
             return out;
         }},
        {"a digest too short",
         [](const std::string& t) {
             std::string out = t;
             out.erase(out.find("\napp\n") + 5, 1);
             return out;
         }},
        {"a number that is not one",
         [](const std::string& t) {
             std::string out = t;
             const std::size_t size_at = out.find(' ', out.find("\napp\n") + 5) + 1;
             out.insert(size_at, "x");
             return out;
         }},
        {"a line without a path",
         [](const std::string& t) { return t + std::string(64, 'a') + " 1 2 3 4 5 6 7\n"; }},
        {"larger than the bound",
         [](const std::string& t) {
             return t + std::string(InstalledFiles::MAX_RECORD_BYTES, '\n');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.record(s.digests());
        ASSERT_EQ(s.load().size(), 2u);
        write_file(s.record_file(), c.damage(read_file(s.record_file())));
        EXPECT_EQ(s.load().size(), 0u);
    }
}

TEST(InstalledFiles, ForgottenRecordIsGoneAndAnotherDestinationHasNone) {
    Scene s;
    s.record(s.digests());
    EXPECT_EQ(InstalledFiles::load(s.root_fd.get(), "app/lib").size(), 0u);
    InstalledFiles::forget(s.root_fd.get(), "app");
    EXPECT_FALSE(fs::exists(s.record_file()));
    EXPECT_EQ(s.load().size(), 0u);
}

TEST(InstalledFiles, SettledMeansTwoTicksOfTheFileSystemsClock) {
    struct Case {
        timespec changed;
        timespec now;
        bool settled;
    } cases[] = {
        // Times with a fraction: ticks of at most 10 ms.
        {{100, 500'000'000}, {100, 519'999'999}, false},
        {{100, 500'000'000}, {100, 520'000'000}, true},
        {{100, 990'000'000}, {101, 10'000'000}, true},
        // Whole seconds: a clock that may tick once a second.
        {{100, 0}, {101, 999'999'999}, false},
        {{100, 0}, {102, 0}, true},
        // A clock set back.
        {{200, 1}, {100, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.changed.tv_sec << "." << c.changed.tv_nsec << " at "
                                          << c.now.tv_sec << "." << c.now.tv_nsec);
        EXPECT_EQ(InstalledFiles::settled(c.changed, c.now), c.settled);
    }
}

}  // namespace
}  // namespace zel::installer
