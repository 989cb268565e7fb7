#pragma once

// MQTT packets as bytes, for the test's own brokers and relays: whole packets cut from what a
// socket delivered, and packets built from a first byte and a body.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace test_support {

// MQTT control packet types (the high nibble of the first byte).
namespace packet_type {
constexpr uint8_t kConnect = 1;
constexpr uint8_t kConnack = 2;
constexpr uint8_t kPublish = 3;
constexpr uint8_t kSubscribe = 8;
constexpr uint8_t kSuback = 9;
constexpr uint8_t kUnsubscribe = 10;
constexpr uint8_t kUnsuback = 11;
constexpr uint8_t kPingreq = 12;
constexpr uint8_t kPingresp = 13;
}  // namespace packet_type

// One whole packet at the front of a buffer: its type, where its body starts and how long the
// body and the whole packet are.
struct PacketSpan {
    uint8_t type = 0;
    std::size_t body = 0;
    std::size_t body_length = 0;
    std::size_t end = 0;
};

// The packet that starts at `start` of `bytes`, or none while it has not all arrived. The fixed
// header is the first byte, then the remaining length in up to four bytes of 7 bits.
inline std::optional<PacketSpan> whole_packet(const std::vector<uint8_t>& bytes,
                                              std::size_t start = 0) {
    std::size_t at = start + 1;
    std::size_t remaining = 0;
    int shift = 0;
    while (at < bytes.size() && shift <= 21) {
        const uint8_t byte = bytes[at++];
        remaining |= static_cast<std::size_t>(byte & 0x7f) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
            if (bytes.size() - at < remaining) {
                return std::nullopt;
            }
            return PacketSpan{static_cast<uint8_t>(bytes[start] >> 4), at, remaining,
                              at + remaining};
        }
    }
    return std::nullopt;
}

// A packet of `first_byte` (type and flags) around `body`, its remaining length encoded.
inline std::vector<uint8_t> mqtt_packet(uint8_t first_byte, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> packet{first_byte};
    std::size_t length = body.size();
    do {
        uint8_t byte = length % 128;
        length /= 128;
        if (length > 0) {
            byte |= 0x80;
        }
        packet.push_back(byte);
    } while (length > 0);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

inline std::vector<uint8_t> mqtt_packet(uint8_t first_byte, std::initializer_list<uint8_t> body) {
    return mqtt_packet(first_byte, std::vector<uint8_t>(body));
}

}  // namespace test_support
