// The MQTT 5 reason codes as the lines name them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mqtt_reason_code.h"

namespace {

using mqtt_reason::Packet;

// The packet is part of the lookup because one value can have several names: 0x00 is Success in a
// CONNACK but Granted QoS 0 in a SUBACK. A byte without a name in its packet, such as 0x04 in a
// SUBACK, gives two-digit hex alone. Numbers outside 0 to 255 are printed in decimal.
TEST(ReasonCode, NamesEachCodeAsTheStandardDoesInItsPacket) {
    struct Case {
        int code;
        Packet packet;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0x8E, Packet::disconnect, "0x8E Session taken over"},
        {0x8D, Packet::disconnect, "0x8D Keep Alive timeout"},
        {0x97, Packet::disconnect, "0x97 Quota exceeded"},
        {0x87, Packet::disconnect, "0x87 Not authorized"},
        {0x8B, Packet::disconnect, "0x8B Server shutting down"},
        {0x98, Packet::disconnect, "0x98 Administrative action"},
        {0x95, Packet::disconnect, "0x95 Packet too large"},
        {0x9C, Packet::disconnect, "0x9C Use another server"},
        {0xA2, Packet::suback, "0xA2 Wildcard Subscriptions not supported"},
        {0x80, Packet::suback, "0x80 Unspecified error"},
        {0x8F, Packet::suback, "0x8F Topic Filter invalid"},
        {0x84, Packet::connack, "0x84 Unsupported Protocol Version"},
        {0x85, Packet::connack, "0x85 Client Identifier not valid"},
        {0x86, Packet::connack, "0x86 Bad User Name or Password"},
        {0x8A, Packet::connack, "0x8A Banned"},
        {0x9F, Packet::connack, "0x9F Connection rate exceeded"},
        // The low codes mean something else in every packet.
        {0x00, Packet::connack, "0x00 Success"},
        {0x00, Packet::suback, "0x00 Granted QoS 0"},
        {0x02, Packet::suback, "0x02 Granted QoS 2"},
        {0x00, Packet::disconnect, "0x00 Normal disconnection"},
        {0x04, Packet::disconnect, "0x04 Disconnect with Will Message"},
        {0x04, Packet::suback, "0x04"},
        // Values the standard leaves undefined keep their hex alone; no byte at all, its value.
        {0xA3, Packet::disconnect, "0xA3"},
        {0xFF, Packet::connack, "0xFF"},
        {0x7F, Packet::disconnect, "0x7F"},
        {-1, Packet::connack, "-1"},
        {256, Packet::suback, "256"},
    };
    // The code and packet are streamed into the failure message because the same code appears in
    // several rows and would not identify the case by itself.
    for (const auto& c : cases) {
        EXPECT_EQ(mqtt_reason::text(c.code, c.packet), c.expected)
            << c.code << " in packet " << static_cast<int>(c.packet);
    }
}

// All 35 codes are asked for as a DISCONNECT, although some, such as 0x84, belong to a CONNACK. A
// failure code must therefore have a name even in a packet that does not normally carry it.
TEST(ReasonCode, EveryFailureCodeFromTheStandardHasAName) {
    // 0x80 to 0xA2 are all defined; none may be missed or named twice by a typo.
    std::vector<std::string> names;
    for (int code = 0x80; code <= 0xA2; ++code) {
        const std::string name(mqtt_reason::name(code, Packet::disconnect));
        EXPECT_FALSE(name.empty()) << std::hex << code;
        // Comparing with every earlier name catches a duplicate anywhere in the range, not only
        // between neighbours, and the code reported is the later of the two.
        for (const auto& earlier : names) {
            EXPECT_NE(name, earlier) << std::hex << code;
        }
        names.push_back(name);
    }
}

// MQTT 3.1.1 has only the refusals 1 to 5, so the mapping loses detail: 0x88 and 0x89 both become
// 3. A result of 0 means there is no counterpart, which covers success (0x00) as well as refusals
// such as 0x8A, so 0 alone must not be read as an accepted connection.
TEST(ReasonCode, ARefusedConnectionIsExplainedInTheWordsOfItsThreeOneOneReturnCode) {
    const std::vector<std::pair<int, int>> cases = {
        {0x84, 1}, {0x85, 2}, {0x88, 3}, {0x89, 3}, {0x86, 4},
        {0x87, 5}, {0x8A, 0}, {0x97, 0}, {0x80, 0}, {0x00, 0},
    };
    for (const auto& [reason, return_code] : cases) {
        EXPECT_EQ(mqtt_reason::connack_return_code_311(reason), return_code) << std::hex << reason;
    }
}

}  // namespace
