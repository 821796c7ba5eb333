// One verified download with the launcher's own client and downloader, timed:
//   download_bench URL TARGET EXPECTED_SHA256
// Prints the wall time in seconds and the bytes received; exits 1 on failure.
// Driven by download_bench.sh, which compares it with curl and sha256sum.
#include <chrono>
#include <cstdio>

#include "downloader/downloader.h"
#include "version_check/version_check.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL TARGET EXPECTED_SHA256\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto client = zel::net::create_update_client();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    std::uint64_t received = 0;
    std::uint64_t calls = 0;
    auto done = zel::downloader::download_file(*client, argv[1], argv[2], argv[3],
                                               [&](std::uint64_t r, std::uint64_t) {
                                                   received = r;
                                                   ++calls;
                                               });
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    std::printf("%.3f s, %llu bytes, %llu progress calls\n", wall.count(),
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(calls));
    return 0;
}
