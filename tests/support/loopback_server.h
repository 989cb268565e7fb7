#pragma once

// The accept loop of the test's own servers on loopback: every connection accepted is served on
// a thread of its own until the server stops; the destructor stops and joins them all.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_listener.h"

namespace test_support {

class LoopbackServer {
  public:
    // `serve(client, number)` runs for each accepted connection, numbered from 0 in the order
    // they came, and closes the client's socket when it is done; it returns once `stopping()`.
    using Serve = std::function<void(int client, int number)>;

    LoopbackServer(int backlog, Serve serve)
        : listener_(AF_INET, backlog), serve_(std::move(serve)) {
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() { stop(); }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Stops accepting and waits for every connection's thread.
    void stop() {
        stop_ = true;
        if (accepting_.joinable()) {
            accepting_.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& connection : connections_) {
            if (connection.joinable()) {
                connection.join();
            }
        }
    }

    bool stopping() const { return stop_; }
    int port() const { return listener_.port(); }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(listener_.port()); }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

    // Waits up to `timeout_ms` for `fd` to be readable: false when it is not, or on a stop.
    bool readable(int fd, int timeout_ms = 50) const {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, timeout_ms) > 0;
    }

  private:
    void accept_loop() {
        while (!stop_) {
            if (!readable(listener_.fd())) {
                continue;
            }
            const int client = ::accept(listener_.fd(), nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            const int number = accepted_++;
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.emplace_back([this, client, number] { serve_(client, number); });
        }
    }

    LoopbackListener listener_;
    const Serve serve_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::list<std::thread> connections_;
    std::thread accepting_;
};

}  // namespace test_support
