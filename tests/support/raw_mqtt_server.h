#pragma once

// A broker of the test's own on loopback that speaks just enough MQTT 3.1.1 to be broken in a
// chosen way: it sends a malformed packet after CONNACK, never answers CONNECT, or answers every
// SUBSCRIBE with a SUBACK for another packet identifier. Every connection is served alike.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace test_support {

class RawMqttServer {
  public:
    enum class Fault {
        malformed_after_connack,
        silent_connack,
        mismatched_suback,
        // The first connection is taken and closed once it subscribes; every later CONNECT is
        // refused with 3.1.1's return code 3, Server unavailable (an overloaded broker).
        unavailable_after_first,
    };

    explicit RawMqttServer(Fault fault) : fault_(fault) {
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~RawMqttServer() {
        stop_ = true;
        accepting_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& connection : connections_) {
            connection.join();
        }
    }

    RawMqttServer(const RawMqttServer&) = delete;
    RawMqttServer& operator=(const RawMqttServer&) = delete;

    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(listener_.port()); }
    // Connections accepted so far.
    int connections() const { return accepted_; }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd ready{listener_.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept(listener_.fd(), nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.emplace_back([this, client] { serve(client); });
        }
    }

    // Reads whole packets and answers them as the fault has it, until the client goes.
    void serve(int client) {
        std::vector<uint8_t> pending;
        uint8_t buffer[4096];
        while (!stop_) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            for (;;) {
                std::size_t at = 1;
                std::size_t remaining = 0;
                int shift = 0;
                bool complete = false;
                while (at < pending.size() && shift <= 21) {
                    const uint8_t byte = pending[at++];
                    remaining |= static_cast<std::size_t>(byte & 0x7f) << shift;
                    shift += 7;
                    if ((byte & 0x80) == 0) {
                        complete = true;
                        break;
                    }
                }
                if (!complete || pending.size() - at < remaining) {
                    break;
                }
                answer(client, pending[0] >> 4, pending.data() + at, remaining);
                pending.erase(pending.begin(),
                              pending.begin() + static_cast<std::ptrdiff_t>(at + remaining));
            }
        }
        ::close(client);
    }

    void answer(int client, uint8_t type, const uint8_t* body, std::size_t length) {
        constexpr uint8_t kConnect = 1, kSubscribe = 8, kUnsubscribe = 10, kPingreq = 12;
        if (type == kConnect) {
            if (fault_ == Fault::silent_connack) {
                return;
            }
            if (fault_ == Fault::unavailable_after_first && accepted_ > 1) {
                send(client, {0x20, 0x02, 0x00, 0x03});
                return;
            }
            send(client, {0x20, 0x02, 0x00, 0x00});
            if (fault_ == Fault::malformed_after_connack) {
                // A PUBLISH whose topic length (0x40) runs beyond the packet.
                send(client, {0x30, 0x05, 0x00, 0x40, 'a', 'b', 'c'});
            }
        } else if (type == kSubscribe && length >= 2) {
            const uint8_t id_high = body[0];
            const uint8_t id_low =
                fault_ == Fault::mismatched_suback ? static_cast<uint8_t>(body[1] + 1) : body[1];
            send(client, {0x90, 0x03, id_high, id_low, 0x00});
            if (fault_ == Fault::unavailable_after_first) {
                ::shutdown(client, SHUT_RDWR);  // the loss the reconnections follow
            }
        } else if (type == kUnsubscribe && length >= 2) {
            send(client, {0xB0, 0x02, body[0], body[1]});
        } else if (type == kPingreq) {
            send(client, {0xD0, 0x00});
        }
    }

    static void send(int fd, const std::vector<uint8_t>& bytes) {
        [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    const Fault fault_;
    LoopbackListener listener_{AF_INET, 16};
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::list<std::thread> connections_;
    std::thread accepting_;
};

}  // namespace test_support
