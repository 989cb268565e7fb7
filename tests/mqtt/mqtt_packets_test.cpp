// The test brokers' packet builder and cutter: a packet built is cut back whole, with its type
// and body, and a packet not yet all arrived is not cut.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mqtt_packets.h"

namespace {

using test_support::mqtt_packet;
using test_support::PacketSpan;
using test_support::whole_packet;

struct LengthCase {
    std::size_t body_length;
    std::size_t length_bytes;  // of the remaining length
};

TEST(MqttPackets, ABuiltPacketIsCutBackWhole) {
    const LengthCase cases[] = {{0, 1}, {3, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}};
    for (const LengthCase& c : cases) {
        std::vector<uint8_t> body(c.body_length, 0x5a);
        const std::vector<uint8_t> packet = mqtt_packet(0x32, body);
        ASSERT_EQ(packet.size(), 1 + c.length_bytes + c.body_length) << c.body_length;
        const std::optional<PacketSpan> span = whole_packet(packet);
        ASSERT_TRUE(span) << c.body_length;
        EXPECT_EQ(span->type, 3) << c.body_length;
        EXPECT_EQ(span->body, 1 + c.length_bytes) << c.body_length;
        EXPECT_EQ(span->body_length, c.body_length);
        EXPECT_EQ(span->end, packet.size());
        // Every shorter prefix is a packet still arriving.
        for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, packet.size() - 1}) {
            if (cut < packet.size()) {
                const std::vector<uint8_t> part(packet.begin(),
                                                packet.begin() + static_cast<std::ptrdiff_t>(cut));
                EXPECT_FALSE(whole_packet(part)) << c.body_length << " cut at " << cut;
            }
        }
    }
}

TEST(MqttPackets, PacketsFollowingEachOtherAreCutInTurn) {
    std::vector<uint8_t> bytes = mqtt_packet(0x20, {0x00, 0x00});
    const std::vector<uint8_t> second = mqtt_packet(0xD0, {});
    bytes.insert(bytes.end(), second.begin(), second.end());
    const std::optional<PacketSpan> first = whole_packet(bytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 2);
    const std::optional<PacketSpan> next = whole_packet(bytes, first->end);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, 13);
    EXPECT_EQ(next->body_length, 0U);
    EXPECT_EQ(next->end, bytes.size());
    EXPECT_FALSE(whole_packet(bytes, next->end));
}

}  // namespace
