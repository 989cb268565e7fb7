#pragma once

// A broker of the test's own on loopback that speaks just enough MQTT 3.1.1 to be broken in a
// chosen way: it sends a malformed packet after CONNACK, never answers CONNECT, or answers every
// SUBSCRIBE with a SUBACK for another packet identifier. Every connection is served alike.
// Each fault is a row of the answer table (answers()); a new fault is a new row.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "mqtt_packets.h"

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

    explicit RawMqttServer(Fault fault) : fault_(fault) {}

    RawMqttServer(const RawMqttServer&) = delete;
    RawMqttServer& operator=(const RawMqttServer&) = delete;

    std::string uri() const { return server_.uri(); }
    // Connections accepted so far.
    int connections() const { return server_.accepted(); }

  private:
    // A request as the answer table sees it: the packet's type and body, and whether it came on
    // the first connection.
    struct Request {
        uint8_t type;
        const uint8_t* body;
        std::size_t length;
        bool first_connection;

        // The packet identifier SUBSCRIBE and UNSUBSCRIBE start with.
        std::array<uint8_t, 2> packet_id() const { return {body[0], body[1]}; }
    };

    enum class Then { go_on, close };

    // What the server sends to a request, and whether it then closes the connection.
    struct Answer {
        std::vector<std::vector<uint8_t>> packets;
        Then then = Then::go_on;
    };

    // One row: the fault it belongs to (none: every fault), the request type it answers, an
    // extra condition, and the answer. The first row that matches answers; a request no row
    // matches goes unanswered.
    struct Row {
        std::optional<Fault> fault;
        uint8_t type;
        bool (*applies)(const Request&);
        Answer (*answer)(const Request&);
    };

    static bool always(const Request&) { return true; }
    static bool later_connection(const Request& r) { return !r.first_connection; }
    static bool has_packet_id(const Request& r) { return r.length >= 2; }

    static std::vector<uint8_t> connack(uint8_t return_code) {
        return mqtt_packet(packet_type::kConnack << 4, {0x00, return_code});
    }
    static std::vector<uint8_t> suback(std::array<uint8_t, 2> id) {
        return mqtt_packet(packet_type::kSuback << 4, {id[0], id[1], 0x00});
    }

    static constexpr uint8_t kConnect = packet_type::kConnect;
    static constexpr uint8_t kSubscribe = packet_type::kSubscribe;

    static const std::vector<Row>& answers() {
        static const std::vector<Row> rows = {
            {Fault::silent_connack, kConnect, always, [](const Request&) { return Answer{}; }},
            {Fault::unavailable_after_first, kConnect, later_connection,
             [](const Request&) { return Answer{{connack(0x03)}}; }},
            // A PUBLISH whose topic length (0x40) runs beyond the packet.
            {Fault::malformed_after_connack, kConnect, always,
             [](const Request&) {
                 return Answer{{connack(0x00), mqtt_packet(packet_type::kPublish << 4,
                                                           {0x00, 0x40, 'a', 'b', 'c'})}};
             }},
            {std::nullopt, kConnect, always,
             [](const Request&) { return Answer{{connack(0x00)}}; }},
            {Fault::mismatched_suback, kSubscribe, has_packet_id,
             [](const Request& r) {
                 auto id = r.packet_id();
                 ++id[1];
                 return Answer{{suback(id)}};
             }},
            // The loss the reconnections follow.
            {Fault::unavailable_after_first, kSubscribe, has_packet_id,
             [](const Request& r) {
                 return Answer{{suback(r.packet_id())}, Then::close};
             }},
            {std::nullopt, kSubscribe, has_packet_id,
             [](const Request& r) { return Answer{{suback(r.packet_id())}}; }},
            {std::nullopt, packet_type::kUnsubscribe, has_packet_id,
             [](const Request& r) {
                 const auto id = r.packet_id();
                 return Answer{{mqtt_packet(packet_type::kUnsuback << 4, {id[0], id[1]})}};
             }},
            {std::nullopt, packet_type::kPingreq, always,
             [](const Request&) { return Answer{{mqtt_packet(packet_type::kPingresp << 4, {})}}; }},
        };
        return rows;
    }

    // Reads whole packets and answers them as the fault has it, until the client goes.
    void serve(int client, int number) {
        std::vector<uint8_t> pending;
        uint8_t buffer[4096];
        while (!server_.stopping()) {
            if (!server_.readable(client)) {
                continue;
            }
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            while (const std::optional<PacketSpan> packet = whole_packet(pending)) {
                answer(client, Request{packet->type, pending.data() + packet->body,
                                       packet->body_length, number == 0});
                pending.erase(pending.begin(),
                              pending.begin() + static_cast<std::ptrdiff_t>(packet->end));
            }
        }
        ::close(client);
    }

    void answer(int client, const Request& request) const {
        for (const Row& row : answers()) {
            if ((row.fault && *row.fault != fault_) || row.type != request.type ||
                !row.applies(request)) {
                continue;
            }
            const Answer answer = row.answer(request);
            for (const std::vector<uint8_t>& packet : answer.packets) {
                [[maybe_unused]] const ssize_t n =
                    ::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
            }
            if (answer.then == Then::close) {
                ::shutdown(client, SHUT_RDWR);
            }
            return;
        }
    }

    const Fault fault_;
    // Last: its threads serve with the members above and are joined before they go.
    LoopbackServer server_{16, [this](int client, int number) { serve(client, number); }};
};

}  // namespace test_support
