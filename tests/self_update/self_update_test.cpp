// The launcher's self-update: its own digest, the decision by digest alone,
// and the rename over the running executable, first through a test Env with
// a recorded process replacement, then for real with the probe launcher.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "executable/executable_format.h"
#include "platform/platform.h"
#include "self_update/self_update.h"
#include "support/launcher_test_support.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zel::self_update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(FileDigestTest, DigestOfWholeFileAcrossReadBoundaries) {
    TempDir tmp;
    write_file(tmp / "empty", "");
    EXPECT_EQ(*file_sha256_hex(tmp / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    write_file(tmp / "abc", "abc");
    EXPECT_EQ(*file_sha256_hex(tmp / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (std::size_t size : {8191u, 8192u, 8193u, 3u * 8192u, 100000u}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>((i * 131) ^ (i >> 7));
        }
        write_file(tmp / "file", content);
        EXPECT_EQ(*file_sha256_hex(tmp / "file"), sha256_hex(content));
    }
}

TEST(FileDigestTest, FailuresCarryTheSystemError) {
    TempDir tmp;
    fs::create_directories(tmp / "dir");
    EXPECT_EQ(file_sha256_hex(tmp / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(file_sha256_hex(tmp / "dir").error(), "Is a directory (os error 21)");
}

void ignore_signal(int) {}

TEST(FileDigestTest, InterruptedReadIsRepeated) {
    TempDir tmp;
    const fs::path fifo = tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A handler without SA_RESTART: a blocked read comes back with EINTR.
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    // Should the reader give up early, the writer must fail, not kill us.
    struct sigaction ignore_pipe {};
    struct sigaction saved_pipe {};
    ignore_pipe.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore_pipe, &saved_pipe);

    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        // The reader now waits in read() for data that is not there yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ssize_t written = write(fd, "abc", 3);
        (void)written;
        close(fd);
    });
    auto digest = file_sha256_hex(fifo);
    writer.join();
    sigaction(SIGUSR1, &saved, nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);

    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CheckLauncherUpdateTest, DecidedByExactDigestText) {
    TempDir tmp;
    const fs::path running = tmp / "launcher";
    write_file(running, "running launcher build");
    const std::string own = sha256_hex("running launcher build");
    const version_check::LauncherPlatformEntry offered{
        .url = "launcher-new", .sha256 = "", .size = 42};

    struct Case {
        const char* name;
        std::map<std::string, std::string> digests;  // platform -> sha256
        std::expected<fs::path, int> running_exe;
        bool update;
    };
    const std::vector<Case> cases = {
        {"same digest", {{"mac-x64", own}}, running, false},
        {"other digest", {{"mac-x64", sha256_hex("another build")}}, running, true},
        {"same digest in upper case", {{"mac-x64", upper(own)}}, running, true},
        {"digest with trailing space", {{"mac-x64", own + " "}}, running, true},
        {"no entry for the platform", {{"win-x64", sha256_hex("x")}}, running, false},
        {"no platforms at all", {}, running, false},
        {"running path unknown", {{"mac-x64", sha256_hex("x")}}, std::unexpected(ENOENT), false},
        {"running file unreadable", {{"mac-x64", own}}, tmp / "missing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        version_check::LauncherVersionManifest manifest{.version = "1.0", .platforms = {}};
        for (const auto& [platform, digest] : c.digests) {
            auto entry = offered;
            entry.sha256 = digest;
            manifest.platforms[platform] = entry;
        }
        testing::TestEnv env;
        env.running = c.running_exe;
        auto update = check_launcher_update(manifest, env);
        if (c.update) {
            ASSERT_TRUE(update.has_value());
            EXPECT_EQ(*update, manifest.platforms.at("mac-x64"));
        } else {
            EXPECT_FALSE(update.has_value());
        }
    }
}

TEST(CheckLauncherUpdateTest, RealRunningExecutableIsHashed) {
    auto exe = platform::Env::system().running_executable();
    ASSERT_TRUE(exe);
    version_check::LauncherVersionManifest manifest;
    manifest.platforms["mac-x64"] = {.url = "x", .sha256 = *file_sha256_hex(*exe), .size = 0};
    EXPECT_FALSE(check_launcher_update(manifest, platform::Env::system()).has_value());
    manifest.platforms["mac-x64"].sha256 = sha256_hex("some other launcher");
    EXPECT_TRUE(check_launcher_update(manifest, platform::Env::system()).has_value());
}

// The digest record: a digest is taken again whenever the file might differ
// from the one it was recorded for, however the difference was made.
class DigestRecordTest : public ::testing::Test {
  protected:
    static constexpr std::chrono::nanoseconds NOW_SETTLED{0};
    // A digest that no content has: a record that holds it was used, not the file.
    const std::string planted = std::string(64, 'e');

    TempDir tmp;
    fs::path exe = tmp / "bin" / "launcher";
    fs::path record = tmp / "launcher-digest.json";

    void SetUp() override {
        fs::create_directories(exe.parent_path());
        write_file(exe, "launcher build A");
    }
    std::string digest() {
        auto taken = executable_digest(exe, record, NOW_SETTLED);
        EXPECT_TRUE(taken) << taken.error();
        return taken.value_or("");
    }
    // Records the file's digest, then swaps the recorded one for `planted`.
    void record_and_plant() {
        ASSERT_EQ(digest(), sha256_hex("launcher build A"));
        std::string text = read_file(record);
        auto at = text.find(sha256_hex("launcher build A"));
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, 64, planted);
        write_file(record, text);
        ASSERT_EQ(digest(), planted);
    }
    // Same length, and the modification time set back to what it was.
    void rewrite_in_place_keeping_size_and_mtime(std::string_view content) {
        struct stat before;
        ASSERT_EQ(::stat(exe.c_str(), &before), 0);
        {
            UniqueFd fd(::open(exe.c_str(), O_WRONLY));
            ASSERT_TRUE(fd.valid());
            ASSERT_TRUE(write_all(fd.get(), content));
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
        struct stat after;
        ASSERT_EQ(::stat(exe.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        ASSERT_EQ(after.st_ino, before.st_ino);
    }
};

TEST_F(DigestRecordTest, UnchangedExecutableIsNotHashedAgain) {
    EXPECT_FALSE(fs::exists(record));
    record_and_plant();
    // Read again and again without being rewritten.
    const auto written = fs::last_write_time(record);
    EXPECT_EQ(digest(), planted);
    EXPECT_EQ(fs::last_write_time(record), written);
}

TEST_F(DigestRecordTest, AnyChangeOfTheFileHashesItAgain) {
    const std::string build_b = "launcher build B";  // as long as build A
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"content written in place, size and modification time kept (change time differs)",
         [&] { rewrite_in_place_keeping_size_and_mtime(build_b); }, sha256_hex(build_b)},
        {"replaced by rename, same size and modification time (inode differs)",
         [&] {
             struct stat before;
             ASSERT_EQ(::stat(exe.c_str(), &before), 0);
             const fs::path next = exe.parent_path() / "next";
             write_file(next, build_b);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
             fs::rename(next, exe);
         },
         sha256_hex(build_b)},
        {"appended to", [&] { write_file(exe, "launcher build A, longer"); },
         sha256_hex("launcher build A, longer")},
        {"the same file under another path (a hard link)",
         [&] {
             const fs::path link = exe.parent_path() / "launcher-link";
             fs::remove(link);
             fs::create_hard_link(exe, link);
             exe = link;
         },
         sha256_hex("launcher build A")},
        {"record not JSON", [&] { write_file(record, "{\"path\": "); },
         sha256_hex("launcher build A")},
        {"record without the digest",
         [&] {
             std::string text = read_file(record);
             text.replace(text.find("\"sha256\""), 8, "\"sha255\"");
             write_file(record, text);
         },
         sha256_hex("launcher build A")},
        {"record with a number as text",
         [&] {
             std::string text = read_file(record);
             auto at = text.find("\"inode\": ") + 9;
             text.insert(at, "\"");
             text.insert(text.find(',', at), "\"");
             write_file(record, text);
         },
         sha256_hex("launcher build A")},
        {"record larger than any of ours",
         [&] { write_file(record, read_file(record) + std::string(64 << 10, ' ')); },
         sha256_hex("launcher build A")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exe = tmp / "bin" / "launcher";
        write_file(exe, "launcher build A");
        fs::remove(record);
        record_and_plant();
        c.change();
        EXPECT_EQ(digest(), c.expected);
        // ... and what it found is what the record holds from now on.
        EXPECT_EQ(digest(), c.expected);
    }
}

TEST_F(DigestRecordTest, RecentlyChangedFileIsNotRecorded) {
    auto taken = executable_digest(exe, record);  // the default settling time
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, sha256_hex("launcher build A"));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(DigestRecordTest, SelfUpdateFollowsTheFileOnDiskNotTheRecord) {
    version_check::LauncherVersionManifest manifest{.version = "1.0", .platforms = {}};
    testing::TestEnv env;
    env.running = exe;
    auto offered = [&](const std::string& sha256) {
        manifest.platforms["mac-x64"] = {.url = "launcher-new", .sha256 = sha256, .size = 16};
        return check_launcher_update(manifest, env, record).has_value();
    };
    record_and_plant();
    EXPECT_FALSE(offered(planted));  // the record's digest is the one compared
    // The record matches the file, the manifest names another build.
    EXPECT_TRUE(offered(sha256_hex("launcher build B")));
    // The manifest names the build recorded, but the file on disk is another
    // one now, made to look like the old one in size and modification time.
    rewrite_in_place_keeping_size_and_mtime("launcher build B");
    EXPECT_TRUE(offered(planted));
    EXPECT_FALSE(offered(sha256_hex("launcher build B")));
}

struct UpdateSandbox {
    TempDir tmp;
    fs::path running = tmp / "bin" / "launcher";
    fs::path downloaded = tmp / "temp" / "launcher_update_tmp";
    testing::TestEnv machine;
    std::vector<fs::path>& replaced = machine.replaced;

    UpdateSandbox() {
        write_file(running, "old launcher");
        write_file(downloaded, new_launcher());
        fs::permissions(downloaded, static_cast<fs::perms>(0644));
    }

    // A program of this build's own format, as a published launcher is.
    static std::string new_launcher() {
        return testing::tiny_executable(executable::this_build(), "new launcher");
    }
    static std::string new_sha256() { return sha256_hex(new_launcher()); }

    const platform::Env& env(std::expected<fs::path, int> running_exe) {
        machine.running = std::move(running_exe);
        return machine;
    }
};

// The error of an update that came back, or "success".
std::string outcome(const Status& applied) {
    return applied ? "success" : applied.error();
}

TEST(ApplyLauncherUpdateTest, RenamesOverTheRunningExecutableAndReplacesTheProcess) {
    UpdateSandbox box;
    testing::LogCapture log(zel::log::SELF_UPDATE);

    std::string error =
        outcome(apply_launcher_update(box.downloaded, box.new_sha256(), box.env(box.running)));

    // The recorded replacement reports a failure, so the call comes back.
    EXPECT_EQ(error, "Re-exec failed: Exec format error (os error 8)");
    EXPECT_EQ(box.replaced, std::vector<fs::path>{box.running});
    EXPECT_EQ(read_file(box.running), box.new_launcher());
    EXPECT_EQ(testing::mode_of(box.running), static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(box.downloaded));
    EXPECT_EQ(log.entries(), std::vector<std::string>{
                                 "info zel_launcher::self_update: Self-update: new=" +
                                 box.downloaded.native() + " current=" + box.running.native()});
}

// What runs before the restart (the record the restarted launcher logs) sees
// the new build in place and the process not yet replaced, and does not run
// when the build never got there: the record would name an update that did
// not happen.
TEST(ApplyLauncherUpdateTest, BeforeRestartRunsOnlyOnceTheNewBuildIsInPlace) {
    struct Case {
        const char* what;
        bool download_changed;  // after its check: the rename is refused
    };
    for (const Case& c : {Case{"put in place", false}, Case{"refused", true}}) {
        SCOPED_TRACE(c.what);
        UpdateSandbox box;
        if (c.download_changed) {
            write_file(box.downloaded, "other bytes");
        }
        std::vector<std::string> seen;  // the running path's bytes, at each call
        std::size_t replaced_before = 0;
        const auto before_restart = [&] {
            seen.push_back(read_file(box.running));
            replaced_before = box.replaced.size();
        };

        (void)apply_launcher_update(box.downloaded, box.new_sha256(), box.env(box.running),
                                    before_restart);

        if (c.download_changed) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(seen, std::vector<std::string>{box.new_launcher()});
            EXPECT_EQ(replaced_before, 0u);
            EXPECT_EQ(box.replaced.size(), 1u);
        }
    }
}

// Started through the application bundle, the running path is the bundle's
// link to the installed copy: the copy is replaced and the link stays.
TEST(ApplyLauncherUpdateTest, BundleLinkIsNeverReplacedByTheNewBuild) {
    UpdateSandbox box;
    const fs::path link = box.tmp / "Apps" / "Client.app" / "Contents" / "MacOS" / "Client";
    fs::create_directories(link.parent_path());
    fs::create_symlink(box.running, link);

    std::string error =
        outcome(apply_launcher_update(box.downloaded, box.new_sha256(), box.env(link)));

    EXPECT_EQ(error, "Re-exec failed: Exec format error (os error 8)");
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), box.running);
    EXPECT_EQ(read_file(box.running), box.new_launcher());
    EXPECT_EQ(testing::mode_of(box.running), static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(box.downloaded));
    EXPECT_EQ(box.replaced, std::vector<fs::path>{link}) << "restarted as the user started it";
}

// Another process wrote over the download after it was verified (two
// launchers sharing the file): what would be renamed is checked again, and a
// file other than the verified one never replaces the launcher.
TEST(ApplyLauncherUpdateTest, DownloadChangedAfterItsCheckIsNeverRenamedOverTheLauncher) {
    UpdateSandbox box;
    const std::string zeros(5000, '\0');
    write_file(box.downloaded, zeros);

    std::string error =
        outcome(apply_launcher_update(box.downloaded, box.new_sha256(), box.env(box.running)));

    EXPECT_EQ(error, "Cannot replace launcher binary: SHA256 mismatch: expected " +
                         box.new_sha256() + ", got " + sha256_hex(zeros));
    EXPECT_EQ(read_file(box.running), "old launcher");
    EXPECT_EQ(read_file(box.downloaded), zeros);
    EXPECT_TRUE(box.replaced.empty());
}

bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Every failure before the rename leaves the download where it is and the
// running executable as it was; the process is not replaced.
TEST(ApplyLauncherUpdateTest, FailuresKeepTheDownloadAndTheRunningLauncher) {
    struct Case {
        const char* name;
        std::function<std::expected<fs::path, int>(UpdateSandbox&)> running;
        std::string message;
        bool without_permission_override = false;
    };
    const std::vector<Case> cases = {
        {"running path unknown", [](UpdateSandbox&) { return std::unexpected(ENOENT); },
         "Cannot determine current exe: No such file or directory (os error 2)"},
        {"directory of the running path is gone",
         [](UpdateSandbox& box) { return box.tmp / "gone" / "launcher"; },
         "Cannot replace launcher binary: No such file or directory (os error 2)"},
        {"running path below a file", [](UpdateSandbox& box) { return box.running / "launcher"; },
         "Cannot replace launcher binary: Not a directory (os error 20)"},
        {"running path is a non-empty directory",
         [](UpdateSandbox& box) {
             write_file(box.tmp / "app" / "x", "x");
             return box.tmp / "app";
         },
         "Cannot replace launcher binary: Is a directory (os error 21)"},
        {"directory is read-only",
         [](UpdateSandbox& box) {
             fs::permissions(box.running.parent_path(),
                             fs::perms::owner_read | fs::perms::owner_exec);
             return box.running;
         },
         "Cannot replace launcher binary: Permission denied (os error 13)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateSandbox box;
        auto running = c.running(box);
        std::string error;
        if (c.without_permission_override) {
            error = testing::run_without_permission_override([&] {
                std::string text = outcome(
                    apply_launcher_update(box.downloaded, box.new_sha256(), box.env(running)));
                return box.replaced.empty() ? text : text + " (replaced)";
            });
        } else {
            error =
                outcome(apply_launcher_update(box.downloaded, box.new_sha256(), box.env(running)));
        }
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(box.replaced.empty());
        EXPECT_EQ(read_file(box.downloaded), box.new_launcher());
        EXPECT_EQ(read_file(box.running), "old launcher");
    }
}

// A published text file was once renamed over the launcher, failed to exec
// and ran as a shell script at the next start. Whatever is not a program of
// this build's own kind is refused after its digest matched, and the running
// launcher stays.
TEST(ApplyLauncherUpdateTest, NonExecutableDownloadIsRefusedAndTheRunningLauncherStays) {
    using executable::Arch;
    using executable::Container;
    const executable::Target own = executable::this_build();
    const executable::Target other_arch{own.container,
                                        own.arch == Arch::Arm64 ? Arch::X86_64 : Arch::Arm64};
    const executable::Target other_kind{
        own.container == Container::Elf ? Container::MachO : Container::Elf, own.arch};
    const std::string expected =
        "Cannot replace launcher binary: the download is not a launcher "
        "executable for this computer (" +
        executable::describe(own) + "): ";
    struct Case {
        const char* name;
        std::string bytes;
        std::string why;
    };
    const Case cases[] = {
        {"text file", "launcher bytes\n", "not an executable program: a text file"},
        {"script", "#!/bin/sh\necho hi\n", "not an executable program: a script"},
        {"empty", "", "not an executable program: an empty file"},
        {"other architecture", testing::tiny_executable(other_arch, "x"),
         "it is " + executable::describe(other_arch)},
        {"other kind", testing::tiny_executable(other_kind, "x"),
         "it is " + executable::describe(other_kind)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateSandbox box;
        write_file(box.downloaded, c.bytes);
        EXPECT_EQ(outcome(apply_launcher_update(box.downloaded, sha256_hex(c.bytes),
                                                box.env(box.running))),
                  expected + c.why);
        EXPECT_EQ(read_file(box.running), "old launcher");
        EXPECT_EQ(read_file(box.downloaded), c.bytes);
        EXPECT_TRUE(box.replaced.empty());
    }
}

// What a published launcher for "mac-x64" may be: a Mach-O x86-64 program, or
// a universal binary with an x86-64 slice.
TEST(ExecutableFormatTest, MacX64TakesMachOX8664AndUniversalBinariesWithThatSlice) {
    using executable::Arch;
    using executable::Container;
    const auto mac = *executable::target_of_platform("mac-x64");
    const executable::Target macho_x64{Container::MachO, Arch::X86_64};
    const executable::Target macho_arm{Container::MachO, Arch::Arm64};
    const executable::Target elf_x64{Container::Elf, Arch::X86_64};
    struct Case {
        const char* name;
        std::string bytes;
        std::string described;  // or the error
        bool runs;
    };
    std::string java_class = "\xca\xfe\xba\xbe";
    java_class += std::string("\x00\x00\x00\x3d", 4) + "class body";
    const Case cases[] = {
        {"Mach-O x86-64", testing::tiny_executable(macho_x64, "code"), "Mach-O x86-64", true},
        {"universal", testing::tiny_executable(macho_x64, "code", true),
         "universal Mach-O (arm64, x86-64)", true},
        {"Mach-O arm64", testing::tiny_executable(macho_arm, "code"), "Mach-O arm64", false},
        {"ELF x86-64", testing::tiny_executable(elf_x64, "code"), "ELF x86-64", false},
        {"Java class file", java_class, "not an executable program: a Java class file", false},
        {"truncated", testing::tiny_executable(macho_x64, "").substr(0, 10),
         "not an executable program: a truncated Mach-O header", false},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp / "file", c.bytes);
        auto format = executable::read_format(tmp / "file");
        EXPECT_EQ(format ? executable::describe(*format) : format.error(), c.described);
        EXPECT_EQ(format && executable::slice_for(*format, mac).has_value(), c.runs);
    }
}

TEST(ApplyLauncherUpdateTest, NoCopyingAcrossFileSystems) {
    UpdateSandbox box;
    const fs::path other("/dev/shm");
    if (!fs::is_directory(other) || same_file_system(other, box.tmp.path())) {
        GTEST_SKIP() << "no second file system at " << other;
    }
    char pattern[] = "/dev/shm/zel-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path elsewhere(pattern);
    struct RemoveAtEnd {
        fs::path path;
        ~RemoveAtEnd() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove_at_end{elsewhere};
    write_file(elsewhere / "launcher", "old launcher");

    std::string error = outcome(
        apply_launcher_update(box.downloaded, box.new_sha256(), box.env(elsewhere / "launcher")));

    EXPECT_EQ(error, "Cannot replace launcher binary: Invalid cross-device link (os error 18)");
    EXPECT_EQ(read_file(elsewhere / "launcher"), "old launcher");
    EXPECT_EQ(read_file(box.downloaded), box.new_launcher());
    EXPECT_TRUE(box.replaced.empty());
}

// The probe as the installed launcher, and as its downloaded update the probe
// with bytes appended.
struct ProbeUpdate {
    ProbeUpdate() {
        fs::create_directories(running.parent_path());
        fs::copy_file(ZEL_LAUNCHER_PROBE, running);
        new_build = read_file(running) + "\nappended: build 2026.0.9\n";
        write_file(downloaded, new_build);
    }

    // Runs the installed probe in `mode`, offered the new build.
    testing::ProcessResult run(const std::string& mode,
                               const std::map<std::string, std::string>& more_env = {}) {
        testing::ProcessOptions options;
        options.set_env = {{"PROBE_MODE", mode},
                           {"PROBE_WANT_SHA", sha256_hex(new_build)},
                           {"PROBE_DOWNLOADED", downloaded.native()}};
        options.set_env.insert(more_env.begin(), more_env.end());
        options.timeout = std::chrono::seconds(30);
        return testing::run_process(running, options);
    }

    TempDir tmp;
    const fs::path running = tmp / "bin" / "probe";
    const fs::path downloaded = tmp / "temp" / "launcher_update_tmp";
    std::string new_build;
};

// The probe launcher finds its digest different from the manifest's, puts
// the offered build (itself with bytes appended) in its own place, starts
// again as that build, and this time finds its digest equal.
TEST(SelfUpdateProcessTest, ReplacedExecutableStartsAgainAndIsCurrent) {
    ProbeUpdate probe;
    const fs::path& running = probe.running;
    const fs::path& downloaded = probe.downloaded;
    const std::string& new_build = probe.new_build;

    auto run = probe.run("update", {{"PROBE_MARK", "kept"}});

    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::vector<std::string> lines = testing::lines_of(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    const std::string start = "start argv0=" + running.native() + " argc=1 exe=" + running.native();
    EXPECT_TRUE(lines[0].starts_with(start)) << lines[0];
    EXPECT_EQ(lines[1], "updating");
    EXPECT_EQ(lines[2], "LOG info zel_launcher::self_update: Self-update: new=" +
                            downloaded.native() + " current=" + running.native());
    // Same environment, same working directory.
    EXPECT_EQ(lines[3], lines[0]);
    EXPECT_EQ(lines[4], "current");
    EXPECT_EQ(read_file(running), new_build);
    EXPECT_EQ(testing::mode_of(running), static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(downloaded));
}

// A launcher waiting for the lock while another renamed the new build over
// its file saw its running path as "<path> (deleted)", found it unreadable
// and downloaded the same build again.
TEST(SelfUpdateProcessTest, FileReplacedUnderTheRunningLauncherKeepsItsPathAndIsCurrent) {
    ProbeUpdate probe;
    const fs::path& running = probe.running;
    const std::string& new_build = probe.new_build;

    auto run = probe.run("replaced");

    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nexe=" + running.native() + "\ncurrent\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(running), new_build);
}

}  // namespace
}  // namespace zel::self_update
