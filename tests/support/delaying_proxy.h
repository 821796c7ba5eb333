// A TCP forwarder on loopback that holds every chunk for a fixed time in
// each direction: a link with a long round trip, for the end-to-end tests.
// Its own handshake is immediate, as a nearby proxy's or a slow but working
// network's is compared with one that drops packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zel::testing {

class DelayingProxy {
  public:
    // Forwards to 127.0.0.1:`target_port`; throws std::runtime_error when it
    // cannot listen.
    DelayingProxy(std::uint16_t target_port, std::chrono::milliseconds delay);
    ~DelayingProxy();  // closes every connection and joins every thread
    DelayingProxy(const DelayingProxy&) = delete;
    DelayingProxy& operator=(const DelayingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t connections() const { return connections_.load(); }

  private:
    struct Link;
    void accept_loop();

    std::uint16_t target_port_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace zel::testing
