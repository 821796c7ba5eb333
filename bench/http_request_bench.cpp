// Requests on one reused connection with the launcher's own client: the cost
// of a small request once the connection stands, which every extra request of
// a start (the ".sig" files of signed manifests) pays.
//
//   zel_http_request_bench URL [COUNT=200]
//
// Prints, in milliseconds, the first request (connection set-up included) and
// the median, 10th and 90th percentile of the COUNT requests after it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace {

using namespace zel;
using namespace zel::net;

class CountingSink final : public BodySink {
  public:
    Status on_head(int status, std::optional<std::uint64_t>) override {
        if (status != 200)
            return fail("status");
        return {};
    }
    Status on_body(std::span<const std::uint8_t> chunk) override {
        bytes += chunk.size();
        return {};
    }
    std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [COUNT]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    auto client = HttpClient::with_launcher_settings();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    auto request = [&]() -> double {
        CountingSink sink;
        const auto start = std::chrono::steady_clock::now();
        auto got = client->get(url, sink);
        const auto end = std::chrono::steady_clock::now();
        if (!got) {
            std::fprintf(stderr, "%s\n", got.error().text.c_str());
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(end - start).count();
    };
    const double first = request();
    std::vector<double> times;
    for (int i = 0; i < count; ++i)
        times.push_back(request());
    std::sort(times.begin(), times.end());
    auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
    std::printf("first=%.3f median=%.3f p10=%.3f p90=%.3f\n", first, at(0.5), at(0.1), at(0.9));
    return 0;
}
