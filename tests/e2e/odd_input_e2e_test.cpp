// Input made by other tools, against the real launcher: a "version.json"
// with a NUL byte and more after the document, and other projects' test
// archives (Go's, from Debian's golang-1.19-src) served as a component. Each
// is read as such readers read it, or refused with its error while what is
// installed stays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/gzip.h"

namespace zel::e2e {
namespace {

using testing::read_file;

const fs::path GO_TESTDATA = "/usr/share/go-1.19/src/archive";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A release whose "version.json" goes on after the document, behind a NUL:
// it was read as the document, and the release installed.
TEST_F(LauncherE2E, Fault5NulAfterVersionJsonIsNoManifest) {
    auto components = standard_components();
    ASSERT_NO_FATAL_FAILURE(install_first(components));
    const std::string state = read_file(data() / "state.json");
    auto next = components;
    next.push_back(publish_bytes("extra", "1.0.0", "extra.txt", "extra", "file", "extra.txt"));
    write_version_manifest(next);
    const std::string document = read_file(public_dir() / "version.json");
    for (const std::string& after : {std::string("\0garbage", 8), '\0' + document}) {
        SCOPED_TRACE(after.substr(1, 20));
        write_version_json_text(document + after);
        server_->clear_requests();
        auto run = run_launcher({}, installed_launcher());
        EXPECT_EQ(run.process.exit_code, 0);
        EXPECT_EQ(run.process.out + run.process.err, "");
        EXPECT_EQ(file_requests(), std::vector<std::string>{}) << "nothing downloaded";
        EXPECT_TRUE(contains(run.log,
                             " WARN zel_launcher: Cannot fetch version.json: Failed to "
                             "parse version.json: error decoding response body"))
            << run.log;
        EXPECT_FALSE(fs::exists(data() / "extra.txt"));
        EXPECT_EQ(read_file(data() / "state.json"), state);
    }
}

// Go's ZIP with a stub in front of it was refused; its sparse tar of 60 GB
// kept the launcher busy for 90 s; its cut extended header said "unknown
// error". Each later release must leave the installed component as it is.
TEST_F(LauncherE2E, Fault6Fault9Fault10OtherToolsArchivesAsAComponent) {
    ASSERT_TRUE(fs::is_directory(GO_TESTDATA))
        << "scripts/install-deps.sh installs golang-1.19-src";
    auto components = standard_components();
    ASSERT_NO_FATAL_FAILURE(install_first(components));
    const struct {
        const char* version;
        std::string name;
        std::string bytes;
        std::string error;  // empty: installed
    } releases[] = {
        {"1.0.0", "extra.zip", read_file(GO_TESTDATA / "zip/testdata/test-prefix.zip"), ""},
        {"2.0.0", "extra.tar.gz",
         testing::gzip(read_file(GO_TESTDATA / "tar/testdata/gnu-sparse-big.tar")),
         "Cannot extract tar.gz: failed to unpack `" + (data() / "extra" / "gnu-sparse").string() +
             "`: sparse files are not supported (60000000000 bytes, 3072 of them data)"},
        {"3.0.0", "extra.tar.gz",
         testing::gzip(read_file(GO_TESTDATA / "tar/testdata/issue11169.tar")),
         "Cannot extract tar.gz: Truncated tar archive: it ends inside a header or the extended "
         "data a header announced"},
    };
    for (const auto& release : releases) {
        SCOPED_TRACE(release.version);
        auto next = components;
        next.push_back(publish_bytes("extra", release.version, release.name, release.bytes,
                                     "archive", "extra"));
        write_version_manifest(next);
        auto run = run_launcher({}, installed_launcher());
        EXPECT_EQ(run.process.exit_code, 0);
        if (release.error.empty()) {
            EXPECT_EQ(run.process.err, "");
        } else {
            EXPECT_EQ(run.process.err,
                      "ERROR: Update failed: Failed to install extra: " + release.error + "\n");
        }
        // The first release's files, whatever came after it.
        EXPECT_EQ(read_file(data() / "extra" / "test.txt"), "This is a test text file.\n");
        EXPECT_EQ(fs::file_size(data() / "extra" / "gophercolor16x16.png"), 785u);
        EXPECT_FALSE(fs::exists(data() / "extra" / "gnu-sparse"));
    }
}

}  // namespace
}  // namespace zel::e2e
