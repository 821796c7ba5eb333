// One up-to-date start's manifest step on its own, in a fresh process: the
// run's client, then both manifests fetched as the workflow fetches them,
// with or without keys. Prints the elapsed time of that step, so that the
// cost of signed manifests (two more small requests, two Ed25519
// verifications with OpenSSL's first use of them, the record of accepted
// manifests) stands out from everything else a start does.
//
//   zel_manifest_fetch_bench ACCEPTED_FILE [PUBLIC_KEY...]
//
// The base URL comes from ZEL_UPDATE_URL; without keys, ACCEPTED_FILE is unused.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "net/http_client.h"
#include "version_check/version_check.h"

int main(int argc, char** argv) {
    using namespace zel::version_check;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ACCEPTED_FILE [PUBLIC_KEY...]\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    ManifestTrust trust;
    for (int i = 2; i < argc; ++i)
        trust.public_keys.emplace_back(argv[i]);
    trust.now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    trust.accepted_file = argv[1];
    auto client = zel::net::create_update_client();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    const char* configured = std::getenv("ZEL_UPDATE_URL");
    const std::string base = zel::config::update_base_url(
        configured ? std::optional<std::string_view>(configured) : std::nullopt);
    auto launcher = fetch_launcher_manifest(*client, base, trust);
    auto version = fetch_version_manifest(*client, base, trust);
    const auto end = std::chrono::steady_clock::now();
    if (!launcher || !version) {
        std::fprintf(stderr, "%s\n", (!launcher ? launcher.error() : version.error()).c_str());
        return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(end - start).count());
    return 0;
}
