// Releases made with the real zel-publish, installed by the real launcher:
// served by the loopback test server, and by Debian's nginx configured as the
// hosting example of docs/publishing.md.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>

#include "common/sha256.h"
#include "e2e/e2e_fixture.h"
#include "e2e/nginx_server.h"

namespace zel::e2e {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;

const std::string BASE_PATH = "/software/updates/kestralvine/zel-client-electron";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PublishedReleaseE2E : public LauncherE2E {
  protected:
    // The four usual components and the launcher itself, published with
    // zel-publish from files made the way a release engineer would.
    void publish_release(const std::vector<std::string>& extra_args = {}) {
        // release_args gets version 1.0.0 and an app.zip built from the "v1" tree;
        // expect_started_with_installation later checks that tag in the started app's environment.
        auto args = release_args("1.0.0", make_archive(make_app_tree("v1"), "app.zip"));
        // Extra arguments go after the usual ones. The signed test passes --signing-key this way.
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        auto published = run_zel_publish(args);
        // An ASSERT inside a void helper returns only from the helper. That is why every caller
        // checks HasFatalFailure() before going on.
        ASSERT_EQ(published.exit_code, 0) << published.err;
        EXPECT_EQ(published.err, "") << "no warnings for a complete release";
        EXPECT_TRUE(contains(published.out, "published backend 1.0.0 -> files/mac-x64/"))
            << published.out;
    }

    // Compares every file the four components install, plus the launcher copy, with what
    // publish_release put in. An empty temp folder shows that no download part was left behind.
    void expect_installed(const std::vector<Component>& components, const std::string& backend,
                          const std::string& app_version) {
        // The installed launcher must equal launcher_ byte for byte. The signed test changes
        // launcher_ first, so there the expected launcher is the build with keys.
        EXPECT_EQ(read_file(installed_launcher()), read_file(launcher_));
        // The 0755 mode must survive the runtime archive and its extraction, or the app could not
        // run the runtime.
        EXPECT_EQ(mode_of(data() / "jre" / "bin" / "java"), fs::perms(0755));
        EXPECT_EQ(read_file(data() / "jre" / "release"), "JAVA_VERSION=\"17.0.9\"\n");
        EXPECT_EQ(read_file(data() / "java" / "electron-backend.jar"), backend);
        EXPECT_EQ(mode_of(data() / "app" / APP_SCRIPT_PATH), fs::perms(0755));
        EXPECT_EQ(read_file(data() / "ui" / "index.html"), "<!doctype html><title>ui</title>");
        EXPECT_TRUE(fs::is_empty(data() / "temp"));
        // state.json must record exactly the published components and the app version this start
        // installed.
        EXPECT_EQ(read_file(data() / "state.json"), expected_state(components, app_version));
    }

    // The first start of the published release: silent, and `components`
    // installed with the launcher itself.
    Run first_start(const std::vector<Component>& components) {
        // The launcher is run with no earlier installation.
        auto first = run_launcher();
        EXPECT_EQ(first.process.exit_code, 0);
        // A first start must print nothing on either stream.
        EXPECT_EQ(first.process.out + first.process.err, "");
        // The backend contents and app version match what publish_release writes. Only tests that
        // published that release can use this helper.
        expect_installed(components, "backend jar v1", "1.0.0");
        return first;
    }

    void expect_started_with_installation(const std::string& record) {
        // record is one entry from app_runs; app_env parses the environment the launcher gave the
        // started application.
        auto env = app_env(record);
        EXPECT_EQ(env["tag"], "v1");
        EXPECT_EQ(env["ZEL_HOME"], data().string());
        EXPECT_EQ(env["ZEL_JRE_PATH"], (data() / "jre" / "bin" / "java").string());
        EXPECT_EQ(env["ZEL_JAR_PATH"], (data() / "java" / "electron-backend.jar").string());
        EXPECT_EQ(env["ZEL_UPDATE_URL"], update_url());
        EXPECT_EQ(env["ZEL_UI_PATH"], (data() / "ui").string());
    }
};

// A runtime download as it comes ("jdk-17.0.15+6-jre/bin/java") was published
// with a warning only, and the launcher never found jre/bin/java. strip=1
// publishes it without that folder; the launcher installs what it names.
TEST_F(PublishedReleaseE2E, RuntimeWithATopLevelFolderIsPublishedWithStripAndInstalled) {
    // The runtime is laid out as a download comes, with everything under one folder. That folder
    // is the case strip=1 must remove.
    const fs::path download = work() / "download";
    write_file(download / "jdk-17.0.15+6-jre" / "bin" / "java", "#!/bin/sh\necho java\n");
    fs::permissions(download / "jdk-17.0.15+6-jre" / "bin" / "java", fs::perms(0755));
    write_file(download / "jdk-17.0.15+6-jre" / "release", "JAVA_VERSION=\"17.0.9\"\n");
    const fs::path archive = make_archive(download, "OpenJDK17U-jre.tar.gz");
    // Swaps the runtime component that release_args produced, the one starting with "id=jre,", for
    // `fields` followed by the archive path. Every `fields` given must therefore end in "file=".
    auto with_runtime = [&](const std::string& fields) {
        auto args = release_args("1.0.0", make_archive(make_app_tree("v1"), "app.zip"));
        for (auto& arg : args) {
            if (arg.starts_with("id=jre,"))
                arg = fields + archive.string();
        }
        return args;
    };

    // Without strip the tool still publishes (exit 0), but must name the folder and the option in
    // a warning.
    auto warned =
        run_zel_publish(with_runtime("id=jre,version=17.0.15,type=archive,destination=jre,file="));
    ASSERT_EQ(warned.exit_code, 0) << warned.err;
    EXPECT_TRUE(contains(warned.err,
                         "all its entries lie in the extra top-level folder "
                         "\"jdk-17.0.15+6-jre\"; add strip=1 to its --component"))
        << warned.err;

    // A space after a comma, as people type it, is taken too.
    auto stripped = run_zel_publish(
        with_runtime("id=jre, version=17.0.15, type=archive, destination=jre, strip=1, file="));
    ASSERT_EQ(stripped.exit_code, 0) << stripped.err;
    EXPECT_EQ(stripped.err, "") << "nothing missing any more";
    // The runtime is expected first in the published manifest. ASSERT_EQ on its id stops the test
    // before the other checks use the wrong entry.
    const auto components = published_components();
    const Component& jre = components.at(0);
    ASSERT_EQ(jre.id, "jre");
    // Component urls are relative to public_dir.
    EXPECT_EQ(sha256_hex(read_file(public_dir() / jre.url)), jre.sha256)
        << "the digest is of the published, repacked file";
    // Stripping repacks the archive, so its digest cannot be that of the input download.
    EXPECT_NE(jre.sha256, sha256_hex(read_file(archive)));

    auto first = run_launcher();
    EXPECT_EQ(first.process.out + first.process.err, "") << first.log;
    EXPECT_EQ(read_file(data() / "jre" / "bin" / "java"), "#!/bin/sh\necho java\n");
    EXPECT_EQ(mode_of(data() / "jre" / "bin" / "java"), fs::perms(0755));
    // Only the folder's contents are installed, not the folder itself.
    EXPECT_FALSE(fs::exists(data() / "jre" / "jdk-17.0.15+6-jre"));
    auto runs = app_runs(1);
    ASSERT_EQ(runs.size(), 1u) << first.log;
    EXPECT_EQ(app_env(runs[0])["ZEL_JRE_PATH"], (data() / "jre" / "bin" / "java").string());
}

TEST_F(PublishedReleaseE2E, InstallsThenRepublishedComponentIsTheOnlyDownload) {
    publish_release();
    if (HasFatalFailure())
        return;
    const auto components = published_components();
    // The launcher itself is not counted in the manifest's components; there are four.
    ASSERT_EQ(components.size(), 4u);

    auto first = first_start(components);
    auto runs = app_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    expect_started_with_installation(runs[0]);
    // The published launcher is this build: no self-update, only the components.
    std::vector<std::string> expected{"/launcher-version.json", "/version.json"};
    for (const auto& c : components)
        expected.push_back("/" + c.url);
    EXPECT_EQ(server_->requested_paths(), expected);

    write_file(work() / "backend-fixed.jar", "backend jar v2");
    // Only the app version and the backend are given. The three other components must come from
    // the release already in the directory, as the loop below checks.
    auto republished = run_zel_publish(
        {"--app-version", "1.1.0", "--component",
         "id=backend,version=1.1.0,type=file,destination=java/electron-backend.jar,file=" +
             (work() / "backend-fixed.jar").string()});
    ASSERT_EQ(republished.exit_code, 0) << republished.err;
    EXPECT_EQ(republished.err, "");
    const auto after = published_components();
    ASSERT_EQ(after.size(), 4u);
    // Index 1 is the backend here, the only component republished. A new version gets a new url,
    // while the other three keep their url and digest.
    EXPECT_EQ(after[1].version, "1.1.0");
    EXPECT_NE(after[1].url, components[1].url);
    for (std::size_t i : {0u, 2u, 3u}) {
        EXPECT_EQ(after[i].url, components[i].url);
        EXPECT_EQ(after[i].sha256, components[i].sha256);
    }

    // Clearing the record makes the checks below count only the second run's requests.
    server_->clear_requests();
    auto second = run_launcher({}, installed_launcher());
    EXPECT_EQ(second.process.exit_code, 0);
    EXPECT_EQ(second.process.out + second.process.err, "");
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"/" + after[1].url}));
    // Three requests in all: the two manifests and the one changed file.
    EXPECT_EQ(server_->requested_paths().size(), 3u) << "the manifests and the one file";
    expect_installed(after, "backend jar v2", "1.1.0");
    runs = app_runs(2);
    ASSERT_EQ(runs.size(), 2u);
    expect_started_with_installation(runs[1]);
}

// The most common packaging mistake: the application's ZIP made of the folder
// around the bundle. The launcher swapped the new app in and could not start
// it; zel-publish refuses it, and the same files without the folder work.
TEST_F(PublishedReleaseE2E, AppZipWithAnExtraTopLevelFolderIsRefusedAndWithoutItStarts) {
    const fs::path tree = make_app_tree("v1");
    // A fresh "around" folder holding the tree as "appstage" makes the zip's only top-level entry
    // that folder.
    const fs::path around = work() / "around";
    fs::remove_all(around);
    fs::create_directories(around);
    // copy_symlinks keeps links in the app tree as links instead of copying their targets.
    fs::copy(tree, around / "appstage",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto refused = run_zel_publish(release_args("1.0.0", make_archive(around, "staged.zip")));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.err, "the executable the launcher starts")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "extra top-level folder \"appstage\"")) << refused.err;
    // The refused publish must leave no manifest behind, so the later publish_release starts from
    // an empty directory.
    EXPECT_FALSE(fs::exists(public_dir() / "version.json")) << "nothing published";

    publish_release();
    if (HasFatalFailure())
        return;
    const auto components = published_components();
    first_start(components);
    auto runs = app_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    expect_started_with_installation(runs[0]);
}

// The server block of the nginx example in docs/publishing.md, for plain HTTP on loopback
// and serving `public_dir`: the hosting advice is tested as written.
std::string readme_server_body(const fs::path& public_dir) {
    const std::string readme = read_file(fs::path(ZEL_SOURCE_DIR) / "docs" / "publishing.md");
    // The marker is 18 characters long. Cutting at start + 17 keeps its final newline, so every
    // directive in `body` starts with "\n", which the regex below relies on.
    const auto start = readme.find("```nginx\nserver {\n");
    // The search for the end starts from the block found, so a later block cannot end an earlier
    // one. end - start - 17 drops the closing "\n}" of the server block.
    const auto end = readme.find("\n}\n```", start);
    // A missing block throws instead of testing an empty configuration.
    if (start == std::string::npos || end == std::string::npos)
        throw std::runtime_error("docs/publishing.md has no ```nginx server { ... } example");
    std::string body = readme.substr(start + 17, end - start - 17);  // from the newline
    // Removes each listen, server_name and ssl_* directive together with its leading newline and
    // indentation. Those lines belong to the public HTTPS setup, not to a loopback server.
    body = std::regex_replace(body, std::regex(R"(\n *(listen|server_name|ssl_\w+) [^\n]*;)"), "");
    // The documented document root is pointed at this test's published directory.
    body = std::regex_replace(body, std::regex("/srv/zel/public"), public_dir.string());
    return body;
}

TEST_F(PublishedReleaseE2E, ServedByNginxAsTheReadmeShows) {
    const auto nginx_binary = NginxServer::find_binary();
    if (!nginx_binary)
        GTEST_SKIP() << "nginx is not installed";
    publish_release();
    if (HasFatalFailure())
        return;
    const auto components = published_components();
    ASSERT_EQ(components.size(), 4u);
    const std::string body = readme_server_body(public_dir());
    // The block must map requests onto public_dir with an alias ending in a slash; otherwise the
    // paths under BASE_PATH would not reach the published files.
    ASSERT_TRUE(contains(body, "alias " + public_dir().string() + "/;")) << body;

    NginxServer nginx(*nginx_binary, dir_ / "nginx", body);
    // The launcher now asks nginx, under the path prefix the docs' block serves.
    update_url_ = nginx.origin() + BASE_PATH;
    server_->stop();  // nothing may come from the test server

    auto first = first_start(components);
    auto runs = app_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    expect_started_with_installation(runs[0]);

    struct Expected {
        std::string path;
        std::uint64_t size;
        std::string cache_control;
    };
    const std::string immutable = "public, max-age=31536000, immutable";
    // Manifest sizes come from the files on disk. Component sizes come from the manifest and so
    // must match the bytes nginx sent.
    std::vector<Expected> expected{
        {"/launcher-version.json", fs::file_size(public_dir() / "launcher-version.json"),
         "no-cache"},
        {"/version.json", fs::file_size(public_dir() / "version.json"), "no-cache"},
    };
    // Component files are expected in manifest order, after the two manifests, each with the
    // long-lived immutable caching header.
    for (const auto& c : components)
        expected.push_back({"/" + c.url, c.size, immutable});

    auto log = nginx.access_log();
    ASSERT_EQ(log.size(), expected.size()) << nginx.error_log();
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(log[i].request, "GET " + BASE_PATH + expected[i].path + " HTTP/1.1");
        EXPECT_EQ(log[i].status, 200);
        EXPECT_EQ(log[i].bytes, expected[i].size);
        EXPECT_EQ(log[i].user_agent, "-") << "the launcher sends no User-Agent";
        EXPECT_EQ(log[i].cache_control, expected[i].cache_control);
        // One connection, kept alive for every request of the run.
        EXPECT_EQ(log[i].connection, log[0].connection);
        // connection_request counts requests on one connection from 1, so entry i is request i + 1
        // of the same keep-alive connection.
        EXPECT_EQ(log[i].connection_request, i + 1);
    }

    // Up to date: the installed copy asks for the two manifests, again on one
    // (new) connection, and starts the application.
    auto second = run_launcher({}, installed_launcher());
    EXPECT_EQ(second.process.exit_code, 0);
    EXPECT_EQ(second.process.out + second.process.err, "");
    auto again = nginx.access_log();
    // Only two new entries: an up-to-date installation downloads no component.
    ASSERT_EQ(again.size(), log.size() + 2) << nginx.error_log();
    const auto& manifest_a = again[log.size()];
    const auto& manifest_b = again[log.size() + 1];
    EXPECT_EQ(manifest_a.request, "GET " + BASE_PATH + "/launcher-version.json HTTP/1.1");
    EXPECT_EQ(manifest_b.request, "GET " + BASE_PATH + "/version.json HTTP/1.1");
    // The second run opens its own connection, and both manifests go over it.
    EXPECT_NE(manifest_a.connection, log[0].connection);
    EXPECT_EQ(manifest_b.connection, manifest_a.connection);
    EXPECT_EQ(manifest_b.connection_request, 2u);
    EXPECT_EQ(app_runs(2).size(), 2u);

    nginx.stop();
    // A missing pid file shows nginx shut down instead of being left running.
    EXPECT_FALSE(fs::exists(dir_ / "nginx" / "nginx.pid")) << "stopped cleanly";
}

// A launcher built with keys, a release signed by zel-publish, and the
// server block of docs/publishing.md: the signatures are served like the manifests.
TEST_F(PublishedReleaseE2E, SignedReleaseServedByNginxAsTheReadmeShows) {
    const auto nginx_binary = NginxServer::find_binary();
    if (!nginx_binary)
        GTEST_SKIP() << "nginx is not installed";
    // Set before publishing and starting, so expect_installed compares the installed launcher with
    // this build.
    launcher_ = ZEL_TEST_KEYS_LAUNCHER_BINARY;
    const fs::path key =
        fs::path(ZEL_SOURCE_DIR) / "tests" / "fixtures" / "signing" / "test_key_1.pem";
    publish_release({"--signing-key", key.string()});
    if (HasFatalFailure())
        return;
    const auto components = published_components();
    ASSERT_EQ(components.size(), 4u);
    NginxServer nginx(*nginx_binary, dir_ / "nginx", readme_server_body(public_dir()));
    update_url_ = nginx.origin() + BASE_PATH;
    server_->stop();

    auto first = first_start(components);
    ASSERT_EQ(app_runs(1).size(), 1u);
    // The log is checked for messages starting with "Cannot ", whose absence shows no signature or
    // manifest problem was reported.
    EXPECT_FALSE(contains(first.log, "Cannot ")) << first.log;

    std::vector<std::pair<std::string, std::string>> expected;
    // Each manifest is requested right before its ".sig" file, and both get the manifests'
    // no-cache header.
    for (const char* manifest : {"/launcher-version.json", "/version.json"}) {
        expected.emplace_back(manifest, "no-cache");
        expected.emplace_back(std::string(manifest) + ".sig", "no-cache");
    }
    for (const auto& c : components)
        expected.emplace_back("/" + c.url, "public, max-age=31536000, immutable");
    auto log = nginx.access_log();
    ASSERT_EQ(log.size(), expected.size()) << nginx.error_log();
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(log[i].request, "GET " + BASE_PATH + expected[i].first + " HTTP/1.1");
        EXPECT_EQ(log[i].status, 200);
        EXPECT_EQ(log[i].cache_control, expected[i].second);
    }
}

}  // namespace
}  // namespace zel::e2e
