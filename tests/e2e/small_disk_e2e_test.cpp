// Archives that unpack to more than the disk holds, against the real
// launcher on a small file system of its own: the data directory on a
// ~256 MiB tmpfs in a private mount namespace of a child of this test. The
// free space is sampled while each run works: it never drops below the
// reserve that every writer of the launcher keeps; the run stops with "Not
// enough disk space ...", the old version stays and starts offline. The
// archives are made at test time and are small: a few hundred kilobytes of
// tar.gz, a few megabytes of ZIP.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/free_space.h"
#include "e2e/e2e_fixture.h"
#include "support/zip_builder.h"

namespace zel::e2e {
namespace {

using testing::read_file;
using zel::testing::build_zip;
using zel::testing::ZipItem;

// A gzip-compressed tar of one file `name` holding `size` zero bytes,
// compressed as it is made: the zeros are never held whole in memory.
std::string zeros_tar_gz(const std::string& name, std::uint64_t size) {
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 99));
    std::snprintf(header.data() + 100, 8, "%07o", 0644);
    std::snprintf(header.data() + 108, 8, "%07o", 0);
    std::snprintf(header.data() + 116, 8, "%07o", 0);
    std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(header.data() + 136, 12, "%011o", 1600000000);
    header[156] = '0';
    std::memcpy(header.data() + 257, "ustar", 6);
    std::memcpy(header.data() + 263, "00", 2);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : header) {
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(header.data() + 148, 8, "%06o", sum);

    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    const auto feed = [&](const char* data, std::size_t length, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(length);
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in != 0));
    };
    feed(header.data(), header.size(), Z_NO_FLUSH);
    const std::string zeros(1 << 20, '\0');
    const std::uint64_t padded = (size + 511) / 512 * 512 + 1024;  // data, padding, end blocks
    for (std::uint64_t left = padded; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        left -= n;
        feed(zeros.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    deflateEnd(&z);
    return out;
}

// A ZIP of `count` stored files of `data` each, a thousand to a folder (ZIP64:
// the plain end record counts up to 65,535 entries).
std::string many_files_zip(std::size_t count, const std::string& data) {
    std::vector<ZipItem> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back({.name = fmt::format("d{}/f{}", i / 1000, i), .data = data});
    }
    return build_zip(items, {.zip64 = true});
}

// Samples the free space of the file system at `path` until stopped.
class FreeSpaceSampler {
  public:
    explicit FreeSpaceSampler(fs::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~FreeSpaceSampler() { stop(); }
    // The least free space seen, in bytes.
    std::uint64_t stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return least_;
    }

  private:
    void run() {
        while (!stopping_) {
            struct statvfs st {};
            if (::statvfs(path_.c_str(), &st) == 0) {
                least_ = std::min<std::uint64_t>(least_, std::uint64_t{st.f_bavail} * st.f_frsize);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    fs::path path_;
    std::atomic<bool> stopping_{false};
    std::uint64_t least_ = UINT64_MAX;
    std::thread thread_;
};

// The 400 MiB of zeros in a 0.4 MB tar.gz filled a 256 MiB disk; so did a
// ZIP of 80,000 one-byte files, which records 80 KB: each takes a block.
TEST_F(LauncherE2E, ArchivesBeyondTheFreeSpaceStopBeforeTheDiskFills) {
    const std::vector<Component> v1 = standard_components("v1");
    const Component zeros =
        publish_bytes("jre", "18", "jre-zeros.tar.gz", zeros_tar_gz("lib/modules", 400ull << 20),
                      "archive", "jre");
    const Component tiny_files =
        publish_bytes("ui", "2", "ui-tiny.zip", many_files_zip(80000, "x"), "archive", "ui");
    const Component empty_files =
        publish_bytes("ui", "3", "ui-empty.zip", many_files_zip(50000, ""), "archive", "ui");

    // Room for 40,000 files: the empty ones fit in bytes, not in inodes.
    on_private_tmpfs(
        "size=256m,nr_inodes=40000,mode=0755",
        "the runs on the small disk failed; their output is above", [&] {
            write_version_manifest(v1);
            EXPECT_EQ(run_launcher().process.err, "");
            const auto jre_before = contents(data() / "jre");
            const auto ui_before = contents(data() / "ui");
            const std::string state_before = read_file(data() / "state.json");
            struct statvfs st {};
            EXPECT_EQ(::statvfs(data().c_str(), &st), 0);
            const std::uint64_t reserve =
                free_space_reserve(std::uint64_t{st.f_blocks} * st.f_frsize);

            struct Case {
                std::vector<Component> release;
                std::string error;
            } cases[] = {
                {{zeros, v1[1], v1[2], v1[3]},
                 "ERROR: Update failed: Failed to install Java Runtime: Not enough disk space to "
                 "unpack into " +
                     (data() / "jre").string() + ": "},
                {{v1[0], v1[1], v1[2], tiny_files},
                 "ERROR: Update failed: Failed to install Interface: Not enough disk space to "
                 "unpack into " +
                     (data() / "ui").string() + ": "},
                {{v1[0], v1[1], v1[2], empty_files},
                 "ERROR: Update failed: Failed to install Interface: Not enough disk space to "
                 "unpack into " +
                     (data() / "ui").string() + ": room for "},
            };
            std::size_t runs = 1;
            for (const Case& c : cases) {
                SCOPED_TRACE(c.release[0].url + " " + c.release[3].url);
                write_version_manifest(c.release, "2.0.0");
                // The installed copy, as the bundle starts it: a downloaded copy
                // would first copy itself into "bin", and with a sanitizer build's
                // 120 MB executable that copy, not the unpacking, sets the least.
                FreeSpaceSampler sampler(data());
                auto failed = run_launcher({}, installed_launcher());
                const std::uint64_t least = sampler.stop();
                EXPECT_TRUE(failed.process.err.starts_with(c.error)) << failed.process.err;
                EXPECT_GE(least, reserve)
                    << "the free space fell below the reserve while unpacking";
                EXPECT_EQ(contents(data() / "jre"), jre_before);
                EXPECT_EQ(contents(data() / "ui"), ui_before);
                EXPECT_EQ(read_file(data() / "state.json"), state_before);
                EXPECT_FALSE(fs::exists(data() / ".install-staging"));
                auto offline = run_launcher({{"ZEL_UPDATE_URL", "http://127.0.0.1:1"}});
                EXPECT_EQ(offline.process.err, "");
                auto records = app_runs(++runs);
                EXPECT_EQ(records.size(), runs);
                EXPECT_EQ(records.empty() ? "" : tag_of(records.back()), "v1");
            }
        });
}

}  // namespace
}  // namespace zel::e2e
