// Delta updates end to end: releases made by the real zel-publish with
// --previous, served on loopback, applied by the real launcher. The delta is
// the only download when it fits what is installed; a damaged installation
// or a delta from another version takes the full download in the same run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"
#include "e2e/nginx_server.h"
#include "installer/component_install.h"

namespace zel::e2e {
namespace {

using testing::read_file;
using testing::write_file;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Kind, permission bits and contents (or link target) of every entry.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string seen = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISDIR(st.st_mode)) {
            seen += "dir";
        } else if (S_ISLNK(st.st_mode)) {
            seen += "link " + fs::read_symlink(it->path()).native();
        } else {
            seen += "file " + read_file(it->path());
        }
        out.emplace(fs::relative(it->path(), root).native(), seen);
    }
    return out;
}

// Every entry's kind, inode number, permission bits, modification time to
// the nanosecond, and contents or link target: what a write, fchmod or
// futimens through a shared inode would change.
std::map<std::string, std::string> inode_snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string seen = "ino " + std::to_string(st.st_ino) + " mode " +
                           std::to_string(st.st_mode & 07777) + " mtime " +
                           std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISDIR(st.st_mode)) {
            seen += "dir";
        } else if (S_ISLNK(st.st_mode)) {
            seen += "link " + fs::read_symlink(it->path()).native();
        } else {
            seen += "file " + read_file(it->path());
        }
        out.emplace(fs::relative(it->path(), root).native(), seen);
    }
    return out;
}

// Makes a directory immutable for as long as it lives: not even root may
// rename it, so a swap that sets it aside fails. Needs a file system with
// the flag (ext4, XFS, btrfs) and the right to set it.
class Immutable {
  public:
    explicit Immutable(const fs::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~Immutable() {
        if (set_) {
            int flags = 0;
            ::ioctl(fd_, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

  private:
    int fd_;
    bool set_ = false;
};

std::string noise(std::size_t size) {
    std::string out(size, '\0');
    unsigned x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return out;
}

class DeltaUpdateE2E : public LauncherE2E {
  protected:
    // The application tree of `tag` with a large resource that no version
    // changes, zipped as a release engineer would.
    fs::path app_archive(const std::string& tag) {
        const fs::path tree = make_app_tree(tag);
        write_file(tree / "resources" / "blob.bin", noise(300000));
        return make_archive(tree, "app-" + tag + ".zip");
    }

    std::string app_component(const std::string& version, const fs::path& archive) {
        return "id=app,version=" + version +
               ",type=archive,destination=app,file=" + archive.string();
    }

    // v1 of everything, published and installed by a first run.
    void install_v1() {
        auto published = run_zel_publish(release_args("1.0.0", app_archive("v1")));
        ASSERT_EQ(published.exit_code, 0) << published.err;
        auto first = run_launcher();
        ASSERT_EQ(first.process.exit_code, 0) << first.log;
        ASSERT_EQ(app_runs(1).size(), 1u);
    }

    // App v2 published with deltas from what `previous` holds.
    void publish_v2(const fs::path& previous) {
        auto published = run_zel_publish({"--app-version", "1.1.0", "--component",
                                          app_component("1.1.0", app_archive("v2")), "--previous",
                                          previous.string()});
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    // The installed launcher started again once v2 is out, the test server's
    // record of requests emptied first.
    Run next_start() {
        server_->clear_requests();
        auto run = run_launcher({}, installed_launcher());
        EXPECT_EQ(run.process.exit_code, 0) << run.log;
        return run;
    }

    nlohmann::json app_entry() {
        auto doc = nlohmann::json::parse(read_file(public_dir() / "version.json"));
        for (const auto& c : doc.at("platforms").at("mac-x64").at("components")) {
            if (c.at("id") == "app") {
                return c;
            }
        }
        return {};
    }

    // The app tree as a fresh installation of what is published now.
    void expect_app_as_fresh_install() {
        const auto entry = app_entry();
        ASSERT_TRUE(installer::install_archive(public_dir() / entry.at("url").get<std::string>(),
                                               dir_ / "fresh", "app"));
        EXPECT_EQ(snapshot(data() / "app"), snapshot(dir_ / "fresh" / "app"));
        EXPECT_EQ(read_file(data() / "state.json"),
                  expected_state(published_components(), "1.1.0"));
        EXPECT_TRUE(fs::is_empty(data() / "temp"));
        EXPECT_FALSE(fs::exists(data() / ".install-staging"));
        auto runs = app_runs(2);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(app_env(runs[1])["tag"], "v2");
    }
};

TEST_F(DeltaUpdateE2E, OnlyTheDeltaIsDownloadedAndTheTreeEqualsAFreshInstall) {
    install_v1();
    if (HasFatalFailure())
        return;
    publish_v2(public_dir() / "files" / "mac-x64");
    const auto entry = app_entry();
    ASSERT_EQ(entry.at("deltas").size(), 1u);
    const auto& delta = entry.at("deltas")[0];
    EXPECT_LT(delta.at("size").get<std::uint64_t>() * 20, entry.at("size").get<std::uint64_t>());

    auto second = next_start();
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"/" + delta.at("url").get<std::string>()}));
    EXPECT_TRUE(contains(second.log, "Updated app from a delta")) << second.log;
    EXPECT_TRUE(contains(second.log, fmt::format(" INFO zel_launcher: Downloaded the delta of "
                                                 "Application: {} bytes in ",
                                                 delta.at("size").get<std::uint64_t>())))
        << second.log;
    EXPECT_TRUE(contains(second.log, " INFO zel_launcher: Installed Application version " +
                                         entry.at("version").get<std::string>() + "\n"))
        << second.log;
    expect_app_as_fresh_install();
}

// Forgetting --previous published no delta and gave no hint, although the
// directory held the earlier files: they are found there by default, and
// each component's line tells what came of it.
TEST_F(DeltaUpdateE2E, DeltasAreMadeWithoutPreviousFromTheFilesTheDirectoryHolds) {
    install_v1();
    if (HasFatalFailure())
        return;
    auto published = run_zel_publish(
        {"--app-version", "1.1.0", "--component", app_component("1.1.0", app_archive("v2"))});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    const auto entry = app_entry();
    ASSERT_EQ(entry.at("deltas").size(), 1u);
    const auto& delta = entry.at("deltas")[0];
    EXPECT_TRUE(contains(
        published.out,
        fmt::format("app 1.1.0 delta from {} -> {} ({} bytes instead of {}, ",
                    delta.at("from").get<std::string>().substr(0, 16),
                    delta.at("url").get<std::string>(), delta.at("size").get<std::uint64_t>(),
                    entry.at("size").get<std::uint64_t>())))
        << published.out;

    auto second = next_start();
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"/" + delta.at("url").get<std::string>()}));
    expect_app_as_fresh_install();

    // --no-deltas: none, and the line says why.
    auto without = run_zel_publish({"--app-version", "1.2.0", "--no-deltas", "--component",
                                    app_component("1.2.0", app_archive("v3"))});
    ASSERT_EQ(without.exit_code, 0) << without.err;
    EXPECT_FALSE(app_entry().contains("deltas"));
    EXPECT_TRUE(contains(without.out, "app 1.2.0: no delta: --no-deltas")) << without.out;
}

TEST_F(DeltaUpdateE2E, LocallyDamagedFileFallsBackToTheFullDownloadInTheSameRun) {
    install_v1();
    if (HasFatalFailure())
        return;
    publish_v2(public_dir() / "files" / "mac-x64");
    const auto entry = app_entry();
    ASSERT_EQ(entry.at("deltas").size(), 1u);
    write_file(data() / "app" / "resources" / "blob.bin", "damaged by the user");

    auto second = next_start();
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"/" + entry.at("deltas")[0].at("url").get<std::string>(),
                                        "/" + entry.at("url").get<std::string>()}));
    EXPECT_TRUE(contains(second.log, "Delta update of app failed")) << second.log;
    EXPECT_TRUE(contains(second.log, "resources/blob.bin was changed")) << second.log;
    expect_app_as_fresh_install();
}

TEST_F(DeltaUpdateE2E, DeltaFromAnotherVersionIsNotUsed) {
    install_v1();
    if (HasFatalFailure())
        return;
    // The only earlier version zel-publish sees is one this launcher never had.
    const fs::path other = work() / "other-release";
    fs::create_directories(other);
    fs::copy_file(app_archive("v0"), other / "app.zip");
    publish_v2(other);
    const auto entry = app_entry();
    ASSERT_EQ(entry.at("deltas").size(), 1u);

    auto second = next_start();
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"/" + entry.at("url").get<std::string>()}));
    EXPECT_FALSE(contains(second.log, "from a delta")) << second.log;
    EXPECT_FALSE(contains(second.log, "Delta update")) << second.log;
    EXPECT_TRUE(contains(second.log,
                         " INFO zel_launcher: The manifest offers no delta of "
                         "Application from the installed version "))
        << second.log;
    expect_app_as_fresh_install();
}

// The same update from Debian's nginx, a real static server: its access log
// shows what really went over the wire, byte for byte.
TEST_F(DeltaUpdateE2E, ServedByNginxTheNextRunDownloadsOnlyTheDelta) {
    const auto nginx_binary = NginxServer::find_binary();
    if (!nginx_binary)
        GTEST_SKIP() << "nginx is not installed";
    const std::string base = "/updates/zel";
    NginxServer nginx(*nginx_binary, dir_ / "nginx",
                      "location " + base + "/ {\n    alias " + public_dir().string() + "/;\n}");
    update_url_ = nginx.origin() + base;
    server_->stop();  // nothing may come from the test server

    install_v1();
    if (HasFatalFailure())
        return;
    publish_v2(public_dir() / "files" / "mac-x64");
    const auto entry = app_entry();
    ASSERT_EQ(entry.at("deltas").size(), 1u);
    const auto& delta = entry.at("deltas")[0];

    const auto before = nginx.access_log();
    auto second = run_launcher({}, installed_launcher());
    EXPECT_EQ(second.process.exit_code, 0) << second.log;
    EXPECT_TRUE(contains(second.log, "Updated app from a delta")) << second.log;
    const auto log = nginx.access_log();
    ASSERT_EQ(log.size(), before.size() + 3) << nginx.error_log();
    const std::vector<std::string> paths{"/launcher-version.json", "/version.json",
                                         "/" + delta.at("url").get<std::string>()};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& got = log[before.size() + i];
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(got.request, "GET " + base + paths[i] + " HTTP/1.1");
        EXPECT_EQ(got.status, 200);
    }
    EXPECT_EQ(log.back().bytes, delta.at("size").get<std::uint64_t>()) << "the delta, whole, once";
    expect_app_as_fresh_install();

    nginx.stop();
}

// The new tree shares the installed files it did not change (links or
// clones): when its swap fails, the installed version must still be exactly
// as it was, down to every inode's mode, time and bytes. The swap is made to
// fail by an installed tree that may not be renamed; the full download then
// fails the same way, and the update with it.
TEST_F(DeltaUpdateE2E, FailedSwapLeavesEveryInstalledInodeAsItWas) {
    install_v1();
    if (HasFatalFailure())
        return;
    publish_v2(public_dir() / "files" / "mac-x64");
    const auto entry = app_entry();
    ASSERT_EQ(entry.at("deltas").size(), 1u);
    const auto before = inode_snapshot(data() / "app");
    const std::string state_before = read_file(data() / "state.json");

    Run second;
    {
        Immutable pinned(data() / "app");
        if (!pinned.set())
            GTEST_SKIP() << "cannot make a directory immutable here (needs root on ext4)";
        second = next_start();
    }
    EXPECT_EQ(file_requests(),
              (std::vector<std::string>{"/" + entry.at("deltas")[0].at("url").get<std::string>(),
                                        "/" + entry.at("url").get<std::string>()}));
    EXPECT_TRUE(contains(second.log, "Delta update of app failed")) << second.log;
    EXPECT_TRUE(contains(second.process.err, "ERROR: Update failed: Failed to install"))
        << second.process.err;
    EXPECT_EQ(inode_snapshot(data() / "app"), before);
    EXPECT_EQ(read_file(data() / "state.json"), state_before);
    EXPECT_FALSE(fs::exists(data() / ".install-staging"));

    // Once the tree may be renamed again, the delta goes through (the failed
    // full download stays in "temp", as any failed download does).
    auto third = next_start();
    EXPECT_TRUE(contains(third.log, "Updated app from a delta")) << third.log;
    ASSERT_TRUE(installer::install_archive(public_dir() / entry.at("url").get<std::string>(),
                                           dir_ / "fresh", "app"));
    EXPECT_EQ(snapshot(data() / "app"), snapshot(dir_ / "fresh" / "app"));
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(published_components(), "1.1.0"));
}

}  // namespace
}  // namespace zel::e2e
