// The end-to-end fixture: a real update server on loopback serving real
// manifests and archives, a fresh HOME per case, the real launcher binary run
// with a private "/Applications", and a stand-in application that records
// what it was started with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace zel::e2e {

namespace fs = std::filesystem;

extern const char* const APP_SCRIPT_PATH;  // inside app archives, below the destination

struct Component {
    std::string id;
    std::string version;
    std::string url;  // as written into the manifest
    std::string sha256;
    std::uint64_t size = 0;
    std::string type;
    std::string destination;
};

class LauncherE2E : public ::testing::Test {
  protected:
    void SetUp() override;

    // The HOME of the installation a case works with (`home_name_` below `dir_`).
    fs::path home() const { return dir_ / home_name_; }
    fs::path data() const { return home() / ".kestralvine-zel-client"; }
    fs::path apps() const { return dir_ / "apps"; }
    fs::path public_dir() const { return dir_ / "public"; }
    fs::path work() const { return dir_ / "work"; }

    // Files that end up in `public_dir()/files/`, described as a component.
    Component publish_bytes(const std::string& id, const std::string& version,
                            const std::string& name, const std::string& bytes,
                            const std::string& type, const std::string& destination);
    // An archive made from a folder of `work()` with the system's tar or zip.
    Component publish_tree(const std::string& id, const std::string& version, const fs::path& tree,
                           const std::string& archive_name, const std::string& destination);
    // The same archive, left in `work()` (named `archive_name`) for zel-publish.
    fs::path make_archive(const fs::path& tree, const std::string& archive_name);

    // The stand-in application: writes its environment and open descriptors
    // to HOME/app-run-<n>.txt. `tag` is shown in the file.
    fs::path make_app_tree(const std::string& tag);
    fs::path make_jre_tree();
    fs::path make_ui_tree();

    // The usual four components: jre (tar.gz), backend (file), app (ZIP), ui (ZIP).
    std::vector<Component> standard_components(const std::string& tag = "v1");

    void write_version_manifest(const std::vector<Component>& components,
                                const std::string& version = "1.0.0",
                                const std::string& platform = "mac-x64");
    void write_version_json_text(const std::string& text);
    // Offers the launcher binary itself, so no self-update happens.
    void write_launcher_manifest_for_current_binary();
    void write_launcher_manifest(const std::string& url, const std::string& sha256,
                                 std::uint64_t size);

    // zel-publish's arguments for the usual four components made the way a
    // release engineer would, the application from `app_archive` as
    // `app_version`, and this launcher build as 2026.0.8. Writes the backend
    // file (holding `backend`) into `work()`.
    std::vector<std::string> release_args(const std::string& app_version,
                                          const fs::path& app_archive,
                                          const std::string& backend = "backend jar v1");
    // Runs the real zel-publish with `args`, publishing into `public_dir()`.
    testing::ProcessResult run_zel_publish(std::vector<std::string> args);
    // This platform's entries of `public_dir()/version.json`, in manifest order.
    std::vector<Component> published_components();

    // "state.json" as the launcher writes it after installing `components`.
    std::string expected_state(const std::vector<Component>& components,
                               const std::string& app_version = "1.0.0") const;

    // Every entry below `root`: each file with its mode and bytes, each link
    // with its target, each directory; to show a tree kept to the byte.
    static std::map<std::string, std::string> contents(const fs::path& root);
    // The tag a run record of the stand-in application names ("" if none).
    static std::string tag_of(const std::string& run_record);

    // Runs `body` in a child process with a mount namespace of its own in
    // which the data directory is a tmpfs mounted with `tmpfs_options`, so
    // that a disk can be small (or fill) without any real one doing so.
    // Skips the test where no such namespace can be made; a failure inside
    // `body` fails the test, with `what` saying where to look.
    void on_private_tmpfs(const char* tmpfs_options, const char* what,
                          const std::function<void()>& body);

    struct Run {
        testing::ProcessResult process;
        std::string log;
    };
    // Starts the launcher built by this tree, a "downloaded" copy that installs
    // itself; `program` runs another one (as the user would through the bundle).
    Run run_launcher(const std::map<std::string, std::string>& extra_env = {},
                     const std::optional<fs::path>& program = std::nullopt);
    fs::path installed_launcher() const { return data() / "bin" / "KESTRALVINE ZEL Client"; }
    // The first start of a release of `components` that offers this launcher
    // build, so no self-update happens; fails the test when the launcher
    // wrote to stderr. Wrap it in ASSERT_NO_FATAL_FAILURE.
    void install_first(const std::vector<Component>& components);
    // Starts a launcher without waiting; see run_launcher.
    pid_t start_launcher(const std::optional<fs::path>& program = std::nullopt);

    // The process of the launcher itself that `start_launcher` started (the
    // script in between keeps its own pid when it isolates "/Applications"),
    // once it runs one of our launcher binaries; -1 when none appears in time.
    pid_t launcher_process(pid_t started,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Launcher processes among `candidates` that have the launcher's download
    // file open right now.
    std::vector<pid_t> processes_writing_launcher_download(const std::vector<pid_t>& candidates);
    // Waits until the server has been asked for `path`.
    bool wait_for_request(const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Offers a new launcher build (this tree's with a mark appended) at
    // "/launcher/zel_launcher-2", sent in chunks of `chunk_size` with
    // `chunk_delay` between them. Returns the offered bytes.
    std::string offer_new_launcher(std::chrono::milliseconds chunk_delay = {},
                                   std::size_t chunk_size = 64 * 1024);

    // The link inside the application bundle that leads to the installed launcher.
    fs::path bundle_link() const;

    // The stand-in application's records, oldest first (waits a little for them).
    std::vector<std::string> app_runs(std::size_t expected,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5));
    std::map<std::string, std::string> app_env(const std::string& record);

    std::vector<std::string> file_requests() const;  // requested paths below /files/

    std::string launcher_binary_sha256() const;

    // The launcher's ZEL_UPDATE_URL: `update_url_` when a case serves the
    // release some other way, else the loopback test server.
    std::string update_url() const { return update_url_ ? *update_url_ : server_->base_url(); }

    // The launcher build that "the user downloaded"; a case may pick another.
    fs::path launcher_ = ZEL_LAUNCHER_BINARY;
    testing::TempDir dir_;
    // Cases with several installations switch between their homes.
    std::string home_name_ = "home";
    std::optional<testing::HttpTestServer> server_;
    std::optional<std::string> update_url_;
};

}  // namespace zel::e2e
