/*
 * Forwards each loopback TCP connection to a fixed target port, holding every chunk for `delay`
 * before passing it on. The accept thread connects to the target for each client, then starts a
 * Link with two Pipes, one per direction. Each Pipe runs a reader thread and a writer thread,
 * which share a queue under the Pipe's mutex. The destructor raises `stopping_`, joins the
 * acceptor, wakes each writer and drops the links; each Link's destructor then joins its four
 * threads before closing the sockets.
 */
#include "support/delaying_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

namespace zel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One direction: a reader that timestamps what arrives and a writer that
// sends each chunk once its time has come, in order.
struct Pipe {
    // `from` and `to` are sockets owned by the Link; the Pipe only reads from one and writes to
    // the other.
    int from = -1;
    int to = -1;
    std::chrono::milliseconds delay;
    std::mutex mutex;
    std::condition_variable changed;
    // Each chunk is queued with the time it may leave, which is its arrival time plus `delay`.
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool ended = false;  // nothing more will be read
    std::thread reader;
    std::thread writer;

    // Polls with a 100 ms timeout so a stop is noticed even when no data comes; recv returning 0
    // or an error ends the loop.
    void read_loop(const std::atomic<bool>& stopping) {
        std::string buffer(64 * 1024, '\0');
        while (!stopping) {
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            std::lock_guard lock(mutex);
            // The delay counts from arrival, so with a 200 ms delay each direction adds 200 ms and
            // a request and its reply together take 400 ms more.
            queue.emplace_back(Clock::now() + delay, buffer.substr(0, static_cast<size_t>(got)));
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        // Setting `ended` and notifying under the lock wakes a writer that is waiting on an empty
        // queue, so it can shut down its side.
        ended = true;
        changed.notify_all();
    }

    // Sends chunks in arrival order; it never sends a chunk before its due time, even when later
    // chunks are ready.
    void write_loop(const std::atomic<bool>& stopping) {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                if (ended)
                    break;
                changed.wait_for(lock, std::chrono::milliseconds(100));
                continue;
            }
            if (Clock::now() < queue.front().first) {
                // A new chunk cannot be due earlier than the front one, so waking at the front's
                // time loses nothing.
                changed.wait_until(lock, queue.front().first);
                continue;
            }
            std::string chunk = std::move(queue.front().second);
            queue.pop_front();
            // The lock is dropped while sending so the reader can keep queuing during a slow send.
            lock.unlock();
            for (std::size_t sent = 0; sent < chunk.size();) {
                const ssize_t n =
                    ::send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
                // If the peer is gone, the loop returns without the shutdown below.
                if (n <= 0)
                    return;
                sent += static_cast<std::size_t>(n);
            }
            lock.lock();
        }
        // What was sent this way is all there is: tell the other side.
        ::shutdown(to, SHUT_WR);
    }
};

}  // namespace

struct DelayingProxy::Link {
    int client = -1;
    int server = -1;
    Pipe up;
    Pipe down;
    // Threads are joined before the sockets close, so no thread ever reads or writes a closed
    // descriptor.
    ~Link() {
        for (Pipe* p : {&up, &down}) {
            if (p->reader.joinable())
                p->reader.join();
            if (p->writer.joinable())
                p->writer.join();
        }
        ::close(client);
        ::close(server);
    }
};

DelayingProxy::DelayingProxy(std::uint16_t target_port, std::chrono::milliseconds delay)
    : target_port_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in `address` lets the kernel pick a free port; getsockname then reads it back into
    // the same struct.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the delaying proxy cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayingProxy::~DelayingProxy() {
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    ::close(listener_);
    // The notify under each Pipe's lock wakes any writer waiting on its queue so it sees
    // `stopping_`; clearing `links_` then joins every thread.
    std::lock_guard lock(mutex_);
    for (auto& link : links_) {
        for (Pipe* p : {&link->up, &link->down}) {
            std::lock_guard pipe_lock(p->mutex);
            p->changed.notify_all();
        }
    }
    links_.clear();
}

void DelayingProxy::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped; the loop keeps listening.
        if (client < 0)
            continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(target_port_);
        // If the target cannot be reached, the client's socket is closed at once, so the client
        // sees the connection end instead of a link.
        if (server < 0 ||
            ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            continue;
        }
        // Counts only connections that reached the target.
        ++connections_;
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = server;
        link->up.from = client;
        link->up.to = server;
        link->down.from = server;
        link->down.to = client;
        link->up.delay = link->down.delay = delay_;
        for (Pipe* pipe : {&link->up, &link->down}) {
            // The threads capture the Pipe by pointer; this is sound because the Link is kept in
            // `links_` until the destructor joins them.
            pipe->reader = std::thread([pipe, this] { pipe->read_loop(stopping_); });
            pipe->writer = std::thread([pipe, this] { pipe->write_loop(stopping_); });
        }
        std::lock_guard lock(mutex_);
        links_.push_back(std::move(link));
    }
}

}  // namespace zel::testing
