// The installed application behind networks users really meet, and an
// application still running when the launcher starts again, against the real
// launcher: a network that drops every packet (a private network namespace
// with an nftables rule), a link with a long round trip (a delaying proxy),
// and a bundle whose executable keeps running from inside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/delaying_proxy.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool can_drop_packets() {
    return ::geteuid() == 0 && std::system("unshare --net true 2>/dev/null") == 0 &&
           std::system("command -v nft >/dev/null 2>&1") == 0;
}

// A network that answers nothing (a firewall, a captive Wi-Fi, a VPN that is
// down) cost two 10 s connection time-outs at every start before the
// installed application started. Now the first failed connection takes the
// run offline: version.json is never asked for.
TEST_F(LauncherE2E, DroppingNetworkStartsTheInstalledVersionAfterOneConnection) {
    if (!can_drop_packets())
        GTEST_SKIP() << "needs root, network namespaces and nft";
    const std::vector<Component> v1 = standard_components("v1");
    ASSERT_NO_FATAL_FAILURE(install_first(v1));
    const std::string state = read_file(data() / "state.json");

    // Nothing listens on the port, and every SYN to it is dropped and its
    // source port noted: one port noted is one connection tried.
    const auto port = testing::closed_port();
    update_url_ = "http://127.0.0.1:" + std::to_string(port);
    const fs::path syn_ports = dir_ / "syn-ports.txt";
    const fs::path wrapper = dir_ / "dropping-network.sh";
    write_file(wrapper,
               "#!/bin/sh\n"
               "exec unshare --net /bin/sh -c '\n"
               "  ip link set lo up &&\n"
               "  nft add table inet zel &&\n"
               "  nft add set inet zel syn_ports \"{ type inet_service; flags dynamic; }\" &&\n"
               "  nft add chain inet zel out \"{ type filter hook output priority 0; }\" &&\n"
               "  nft add rule inet zel out tcp dport " +
                   std::to_string(port) +
                   " tcp flags syn add @syn_ports \"{ tcp sport }\" drop || exit 99\n"
                   "  \"$0\"; status=$?\n"
                   "  nft -j list set inet zel syn_ports > \"$1\"\n"
                   "  exit $status' '" +
                   installed_launcher().string() + "' '" + syn_ports.string() + "'\n");
    fs::permissions(wrapper, fs::perms(0755));

    auto run = run_launcher({}, wrapper);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.process.err, "");
    EXPECT_EQ(app_runs(2).size(), 2u) << run.log;
    EXPECT_EQ(occurrences(run.log,
                          " WARN zel_launcher: Cannot check launcher updates: Failed to "
                          "fetch launcher-version.json: error sending request for url (" +
                              update_url() + "/launcher-version.json)\n"),
              1u)
        << run.log;
    EXPECT_EQ(occurrences(run.log,
                          " WARN zel_launcher: Cannot fetch version.json: not asked for, the "
                          "update server being unreachable: no connection was made within 1.5 "
                          "s: the network drops what is sent\n"),
              1u)
        << run.log;
    // One connection's SYNs (the first and its retransmissions): one source port.
    const std::string noted = read_file(syn_ports);
    const auto elements = noted.find("\"elem\"");
    ASSERT_NE(elements, std::string::npos) << noted;
    const std::string list = noted.substr(elements, noted.find(']', elements) - elements);
    EXPECT_EQ(occurrences(list, ","), 0u) << "more than one connection: " << noted;
    EXPECT_EQ(read_file(data() / "state.json"), state);
}

// A link with a round trip of a second (half a second each way) still
// updates: only the handshake is bounded, and a proxy's is quick, while name
// resolution, TLS and every request keep their usual time.
TEST_F(LauncherE2E, SlowLinkStillInstallsTheUpdate) {
    const std::vector<Component> v1 = standard_components("v1");
    ASSERT_NO_FATAL_FAILURE(install_first(v1));
    const std::vector<Component> v2 = standard_components("v2");
    write_version_manifest(v2, "2.0.0");

    testing::DelayingProxy proxy(server_->port(), 500ms);
    update_url_ = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto run = run_launcher({}, installed_launcher());
    EXPECT_EQ(run.process.err, "") << run.log;
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(v2, "2.0.0"));
    auto runs = app_runs(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(tag_of(runs[1]), "v2");
    EXPECT_GT(proxy.connections(), 0u);
}

// A process of the application's own, run from an executable inside the
// bundle (as an Electron main process is), keeps running after the launcher
// has ended; its pid is written to HOME/helper.pid.
fs::path app_tree_with_running_helper(const fs::path& tree) {
    const fs::path helper = tree / "KESTRALVINE ZEL Client.app/Contents/Frameworks/Helper";
    fs::create_directories(helper.parent_path());
    fs::copy_file("/bin/sleep", helper);
    fs::permissions(helper, fs::perms(0755));
    const fs::path script = tree / APP_SCRIPT_PATH;
    std::string text = read_file(script);
    // Started once: a later launch finds it running.
    text +=
        "[ -e \"$HOME/helper.pid\" ] && exit 0\n"
        "\"$(dirname \"$0\")/../Frameworks/Helper\" 600 </dev/null >/dev/null 2>&1 &\n"
        "echo $! > \"$HOME/helper.pid.tmp\" && mv \"$HOME/helper.pid.tmp\" \"$HOME/helper.pid\"\n";
    write_file(script, text);
    fs::permissions(script, fs::perms(0755));
    return tree;
}

// A second start while the application still ran swapped "app/" under it, so
// its next file load mixed two versions. Now the release waits, whole, and
// the next start after the application ended installs it.
TEST_F(LauncherE2E, RunningApplicationIsNeverSwappedAndTheNextStartInstallsTheRelease) {
    std::vector<Component> v1 = standard_components("v1");
    v1[2] = publish_tree("app", "1.0.0", app_tree_with_running_helper(make_app_tree("v1")),
                         "app-v1-helper.zip", "app");
    ASSERT_NO_FATAL_FAILURE(install_first(v1));
    const fs::path pid_file = home() / "helper.pid";
    for (int i = 0; i < 500 && !fs::exists(pid_file); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t helper = std::stoi(read_file(pid_file));
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGKILL); }
    } stop{helper};
    const auto installed = contents(data() / "app");
    const std::string state = read_file(data() / "state.json");

    const std::vector<Component> v2 = standard_components("v2");
    write_version_manifest(v2, "2.0.0");
    server_->clear_requests();
    auto second = run_launcher({}, installed_launcher());
    EXPECT_EQ(second.process.err, "") << second.log;
    EXPECT_NE(second.log.find(" WARN zel_launcher: Update to 2.0.0 waits: Application is in use "
                              "by process "),
              std::string::npos)
        << second.log;
    EXPECT_EQ(contents(data() / "app"), installed);
    EXPECT_EQ(read_file(data() / "state.json"), state);
    EXPECT_FALSE(fs::exists(data() / "update-started.json"));
    EXPECT_TRUE(file_requests().empty()) << "nothing is downloaded in vain";
    auto runs = app_runs(2);
    ASSERT_EQ(runs.size(), 2u) << "the launch goes ahead";
    EXPECT_EQ(tag_of(runs[1]), "v1");

    ::kill(helper, SIGKILL);
    for (int i = 0; i < 500 && ::kill(helper, 0) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    fs::remove(pid_file);
    auto third = run_launcher({}, installed_launcher());
    EXPECT_EQ(third.process.err, "") << third.log;
    EXPECT_EQ(read_file(data() / "state.json"), expected_state(v2, "2.0.0"));
    runs = app_runs(3);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(tag_of(runs[2]), "v2");
}

}  // namespace
}  // namespace zel::e2e
