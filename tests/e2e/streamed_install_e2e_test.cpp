// A first installation that unpacks while it downloads, end to end: the real
// launcher against the loopback server, whose manifest lists the blocks of
// the runtime's tar.gz. The server holds back everything after the first
// block until the launcher's stage holds the file that block carries.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "e2e/e2e_fixture.h"
#include "support/zip_builder.h"

namespace zel::e2e {
namespace {

using testing::HttpRequestRecord;
using testing::HttpResponse;
using testing::read_file;

// Block size in bytes (64 × 1024 = 65536). It is used both to cut the archive into digested slices
// for the manifest and as the offset where the server stops sending. The first held-back byte is
// therefore the first byte of the second block.
constexpr std::size_t BLOCK = 64 * 1024;

// Fixture that writes version.json itself, so that one component can carry a "blocks" entry beside
// its usual fields.
class StreamedInstallE2E : public LauncherE2E {
  protected:
    // The manifest of `components`, with the blocks of the one named `listed`.
    void write_manifest_listing_blocks(const std::vector<Component>& components,
                                       const std::string& listed, const std::string& bytes) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& c : components) {
            // The keys go in this fixed order, and ordered_json keeps insertion order when dumped,
            // so the manifest text is the same on every run.
            nlohmann::ordered_json entry{{"id", c.id},
                                         {"version", c.version},
                                         {"url", c.url},
                                         {"sha256", c.sha256},
                                         {"size", c.size},
                                         {"type", c.type},
                                         {"destination", c.destination}};
            // Only the component whose id equals `listed` gets a blocks entry; if no id matches,
            // the manifest lists no blocks at all.
            if (c.id == listed) {
                nlohmann::ordered_json digests = nlohmann::ordered_json::array();
                // One digest per BLOCK-sized slice. substr clamps at the end, so the last slice is
                // shorter when the size is not a multiple: 409700 bytes give six full blocks and a
                // last one of 409700 − 393216 = 16484 bytes.
                for (std::size_t at = 0; at < bytes.size(); at += BLOCK)
                    digests.push_back(sha256_hex(std::string_view(bytes).substr(at, BLOCK)));
                entry["blocks"] = {{"size", BLOCK}, {"sha256", digests}};
            }
            list.push_back(entry);
        }
        // The components are offered only under "mac-x64", at manifest version "1.0.0".
        nlohmann::ordered_json doc{{"version", "1.0.0"},
                                   {"platforms", {{"mac-x64", {{"components", list}}}}}};
        write_version_json_text(doc.dump(2));
        write_launcher_manifest_for_current_binary();
    }
};

TEST_F(StreamedInstallE2E, RuntimeIsUnpackedWhileTheServerHoldsBackTheRest) {
    // A fixed seed makes the 400 KiB of module bytes the same on every run. Random bytes barely
    // compress under gzip, so the archive spans several blocks and most of it lies behind the
    // hold.
    std::mt19937 gen(5);
    std::string modules(400 * 1024, '\0');
    for (char& c : modules)
        c = static_cast<char>(gen());
    // "release" is the first entry, so it is the file the first block carries and the one the
    // release check below looks for. bin/java is packed as 0644, yet the installed copy must end
    // up 0755.
    const std::string jre = testing::build_tar_gz({
        {.path = "release", .data = "JAVA_VERSION=\"17.0.9\"\n"},
        {.path = "bin/java", .data = "#!/bin/sh\nexit 0\n", .mode = 0644},
        {.path = "lib/modules", .data = modules},
    });
    auto components = standard_components();
    // The first standard component is replaced by this archive, under the id "jre" that the
    // manifest gives blocks for.
    components[0] = publish_bytes("jre", "17.0.9", "jre-v1.tar.gz", jre, "archive", "jre");
    write_manifest_listing_blocks(components, "jre", jre);

    const fs::path staging = data() / ".install-staging";
    server_->route("/files/jre-v1.tar.gz", [&](const HttpRequestRecord&) {
        HttpResponse response = HttpResponse::text(jre);
        response.hold_after = BLOCK;
        response.release = [&] {
            std::error_code ec;
            // Passing `ec` means a staging folder that does not exist yet gives an empty loop, so
            // the check returns false instead of throwing before the launcher creates it.
            for (const auto& stage : fs::directory_iterator(staging, ec)) {
                // The content must match exactly, so a partly written release file keeps the
                // transfer held.
                const fs::path first = stage.path() / "new" / "release";
                if (fs::exists(first, ec) && read_file(first) == "JAVA_VERSION=\"17.0.9\"\n")
                    return true;
            }
            return false;
        };
        return response;
    });

    auto run = run_launcher();
    EXPECT_EQ(run.process.exit_code, 0) << run.log;
    EXPECT_EQ(run.process.err, "") << run.log;
    EXPECT_TRUE(read_file(data() / "jre" / "lib" / "modules") == modules);
    // 0755 although the archive packs bin/java as 0644.
    EXPECT_EQ(fs::status(data() / "jre" / "bin" / "java").permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(components));
    // No downloaded archive is left in temp.
    EXPECT_TRUE(fs::is_empty(data() / "temp"));
    // The launcher's message for a streamed unpack that yielded no usable tree must not appear;
    // its absence shows the tree unpacked during the download was the one used.
    EXPECT_EQ(run.log.find("as it downloaded gave no usable tree"), std::string::npos) << run.log;
    // Exactly one application start is recorded.
    EXPECT_EQ(app_runs(1).size(), 1u);
}

}  // namespace
}  // namespace zel::e2e
