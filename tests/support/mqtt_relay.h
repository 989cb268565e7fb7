#pragma once

// A TCP relay on loopback between the code under test and a real broker, which can hold back
// the MQTT packets of chosen types that the client sends: seen from the client, a broker that
// still delivers messages but never answers those requests. It can also stop passing the
// broker's PUBLISH packets on the connections of the moment while passing everything else: a
// broker that answers but no longer delivers (its subscriptions lost).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace test_support {

class MqttRelay {
  public:
    // MQTT control packet types (the high nibble of the first byte).
    static constexpr uint8_t kPublish = 3;
    static constexpr uint8_t kSubscribe = 8;
    static constexpr uint8_t kUnsubscribe = 10;

    explicit MqttRelay(int broker_port) : broker_port_(broker_port) {
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~MqttRelay() {
        stop_ = true;
        accepting_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& relay : relays_) {
            relay.join();
        }
    }

    MqttRelay(const MqttRelay&) = delete;
    MqttRelay& operator=(const MqttRelay&) = delete;

    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(listener_.port()); }

    // From now on, packets of this type from the client are dropped, not passed on.
    void drop_client_packets(uint8_t type) { dropped_mask_ |= 1u << type; }
    // From now on they pass again.
    void pass_client_packets(uint8_t type) { dropped_mask_ &= ~(1u << type); }
    // How many packets were dropped so far.
    int dropped() const { return dropped_count_; }

    // From now on, the broker's PUBLISH packets to the clients connected so far are dropped;
    // connections made later pass them.
    void drop_broker_publishes() {
        std::lock_guard<std::mutex> lock(mutex_);
        deaf_connections_ = relays_.size();
    }
    // How many of the broker's PUBLISH packets were dropped so far.
    int dropped_publishes() const { return dropped_publishes_; }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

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
            const int broker = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = loopback(broker_port_);
            if (::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(broker);
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            const std::size_t number = relays_.size();
            relays_.emplace_back([this, client, broker, number] { relay(client, broker, number); });
        }
    }

    bool deaf(std::size_t number) const { return number < deaf_connections_; }

    // Bytes are passed on whole packets at a time, so that a packet can be left out.
    void relay(int client, int broker, std::size_t number) {
        std::vector<uint8_t> pending;
        std::vector<uint8_t> from_broker;
        char buffer[16384];
        while (!stop_) {
            pollfd ready[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
            if (::poll(ready, 2, 50) <= 0) {
                continue;
            }
            if (ready[1].revents != 0) {
                const ssize_t n = ::read(broker, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                from_broker.insert(from_broker.end(), buffer, buffer + n);
                const uint32_t mask = deaf(number) ? 1u << kPublish : 0u;
                if (!pass_packets(from_broker, client, mask, dropped_publishes_)) {
                    break;
                }
            }
            if (ready[0].revents != 0) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                pending.insert(pending.end(), buffer, buffer + n);
                if (!pass_packets(pending, broker, dropped_mask_, dropped_count_)) {
                    break;
                }
            }
        }
        ::close(client);
        ::close(broker);
    }

    // Sends the whole packets at the front of `pending` to `to`, but those of a type in `mask`.
    static bool pass_packets(std::vector<uint8_t>& pending, int to, uint32_t mask,
                             std::atomic<int>& dropped) {
        std::size_t start = 0;
        while (true) {
            // Fixed header: the type byte, then the remaining length in up to four bytes of 7 bits.
            std::size_t at = start + 1;
            std::size_t remaining = 0;
            int shift = 0;
            bool length_complete = false;
            while (at < pending.size() && shift <= 21) {
                const uint8_t byte = pending[at++];
                remaining |= static_cast<std::size_t>(byte & 0x7f) << shift;
                shift += 7;
                if ((byte & 0x80) == 0) {
                    length_complete = true;
                    break;
                }
            }
            if (!length_complete || pending.size() - at < remaining) {
                break;
            }
            const std::size_t end = at + remaining;
            const uint8_t type = pending[start] >> 4;
            if ((mask & (1u << type)) != 0) {
                ++dropped;
            } else if (!send_all(to, pending.data() + start, end - start)) {
                return false;
            }
            start = end;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
        return true;
    }

    static bool send_all(int fd, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    const int broker_port_;
    LoopbackListener listener_{AF_INET, 8};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> dropped_mask_{0};
    std::atomic<int> dropped_count_{0};
    std::atomic<int> dropped_publishes_{0};
    std::mutex mutex_;
    std::atomic<std::size_t> deaf_connections_{0};  // those numbered below get no PUBLISH
    std::list<std::thread> relays_;
    std::thread accepting_;
};

}  // namespace test_support
