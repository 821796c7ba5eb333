// What a run is given besides the machine: the update server it settled on,
// the clock it reads and sleeps on, and how long it lets the user read a
// status line before it moves on. The real launcher takes them from its
// environment once; tests give a clock that never waits.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zel::workflow {

struct Settings {
    using Clock = std::chrono::steady_clock;

    // The update base URL (config::update_base_url), without trailing "/".
    std::string update_base_url;

    // The time now (download lines measure their rate on it), and a wait of
    // the given length; from the same clock.
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep_for;

    // Pauses that let a status line be read: "All components up to date.",
    // "Offline mode ...", "Starting application..." and the window's last
    // look at the started application.
    std::chrono::milliseconds up_to_date_pause{300};
    std::chrono::milliseconds offline_pause{500};
    std::chrono::milliseconds before_launch_pause{300};
    std::chrono::milliseconds after_launch_pause{500};

    // How long the TCP handshake may take, in a run that can start an
    // installed version, before the server counts as unreachable: a link with
    // a 1 s round trip still connects, and behind a network that drops
    // everything the installed application starts within 3 s of the launcher.
    std::chrono::milliseconds quick_offline_handshake{1500};

    // The launcher's own: the update base URL from config::UPDATE_URL_VARIABLE,
    // read once now, and the steady clock.
    [[nodiscard]] static Settings from_environment();
};

}  // namespace zel::workflow
