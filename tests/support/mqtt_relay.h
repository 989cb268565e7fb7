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
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "mqtt_packets.h"

namespace test_support {

class MqttRelay {
  public:
    // MQTT control packet types (the high nibble of the first byte).
    static constexpr uint8_t kPublish = packet_type::kPublish;
    static constexpr uint8_t kSubscribe = packet_type::kSubscribe;
    static constexpr uint8_t kUnsubscribe = packet_type::kUnsubscribe;

    explicit MqttRelay(int broker_port) : broker_port_(broker_port) {}

    MqttRelay(const MqttRelay&) = delete;
    MqttRelay& operator=(const MqttRelay&) = delete;

    std::string uri() const { return server_.uri(); }

    // From now on, packets of this type from the client are dropped, not passed on.
    void drop_client_packets(uint8_t type) { dropped_mask_ |= 1u << type; }
    // From now on they pass again.
    void pass_client_packets(uint8_t type) { dropped_mask_ &= ~(1u << type); }
    // How many packets were dropped so far.
    int dropped() const { return dropped_count_; }

    // From now on, the broker's PUBLISH packets to the clients connected so far are dropped;
    // connections made later pass them.
    void drop_broker_publishes() { deaf_connections_ = server_.accepted(); }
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

    // Each connection accepted gets one of its own to the broker.
    void serve(int client, int number) {
        const int broker = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(broker_port_);
        if (::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(broker);
            ::close(client);
            return;
        }
        relay(client, broker, number);
    }

    bool deaf(int number) const { return number < deaf_connections_; }

    // Bytes are passed on whole packets at a time, so that a packet can be left out.
    void relay(int client, int broker, int number) {
        std::vector<uint8_t> pending;
        std::vector<uint8_t> from_broker;
        char buffer[16384];
        while (!server_.stopping()) {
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
        while (const std::optional<PacketSpan> packet = whole_packet(pending, start)) {
            if ((mask & (1u << packet->type)) != 0) {
                ++dropped;
            } else if (!send_all(to, pending.data() + start, packet->end - start)) {
                return false;
            }
            start = packet->end;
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
    std::atomic<uint32_t> dropped_mask_{0};
    std::atomic<int> dropped_count_{0};
    std::atomic<int> dropped_publishes_{0};
    std::atomic<int> deaf_connections_{0};  // those numbered below get no PUBLISH
    // Last: its threads relay with the members above and are joined before they go.
    LoopbackServer server_{8, [this](int client, int number) { serve(client, number); }};
};

}  // namespace test_support
