// Which MQTT version each attempt speaks, the fallback to 3.1.1 and the packet size announced.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol_version.h"

namespace {

TEST(MqttVersionSetting, TakesTheThreeSpellingsOnly) {
    EXPECT_EQ(parse_mqtt_version("auto"), MqttVersionChoice::automatic);
    EXPECT_EQ(parse_mqtt_version("5"), MqttVersionChoice::v5);
    EXPECT_EQ(parse_mqtt_version("3.1.1"), MqttVersionChoice::v3_1_1);
    for (const char* bad : {"", "AUTO", "5.0", "v5", "3.1", "311", "4", " 5", "3.1.1 "}) {
        EXPECT_EQ(parse_mqtt_version(bad), std::nullopt) << bad;
    }
}

TEST(ProtocolVersionPolicy, FallsBackOnlyWhenAutoAndTheBrokerRefusesTheVersion) {
    struct Case {
        MqttVersionChoice choice;
        int return_code;
        int reason_code;
        bool falls_back;
    };
    const std::vector<Case> cases = {
        {MqttVersionChoice::automatic, 1, 0, true},      // a 3.1.1 broker's refusal
        {MqttVersionChoice::automatic, -1, 0x84, true},  // a 5 broker's refusal
        {MqttVersionChoice::automatic, 0x84, 0, true},
        {MqttVersionChoice::automatic, 5, 0, false},      // not authorised: no matter of version
        {MqttVersionChoice::automatic, -1, 0x86, false},  // bad user name or password
        {MqttVersionChoice::automatic, -1, 0, false},     // broker away
        {MqttVersionChoice::automatic, 2, 0, false},      // identifier refused
        {MqttVersionChoice::v5, 1, 0, false},             // 5 and nothing else
        {MqttVersionChoice::v5, -1, 0x84, false},
        {MqttVersionChoice::v3_1_1, 1, 0, false},
    };
    for (const auto& c : cases) {
        ProtocolVersionPolicy policy(c.choice);
        const int tried = policy.versionFor("tcp://a:1883");
        EXPECT_EQ(policy.fallBack("tcp://a:1883", tried, c.return_code, c.reason_code),
                  c.falls_back)
            << static_cast<int>(c.choice) << " rc " << c.return_code << " reason " << c.reason_code;
        const int expected_after =
            c.choice == MqttVersionChoice::v3_1_1 || c.falls_back ? kMqttVersion311 : kMqttVersion5;
        EXPECT_EQ(policy.versionFor("tcp://a:1883"), expected_after);
    }
}

TEST(ProtocolVersionPolicy, RemembersTheFallbackPerServerUntilTheChoiceChanges) {
    ProtocolVersionPolicy policy;
    EXPECT_EQ(policy.versionFor("tcp://rabbit:1883"), kMqttVersion5);
    EXPECT_TRUE(policy.fallBack("tcp://rabbit:1883", kMqttVersion5, 1, 0));
    // Said once: the next refusal, if any, comes from an attempt with 3.1.1 and changes nothing.
    EXPECT_FALSE(policy.fallBack("tcp://rabbit:1883", kMqttVersion311, 1, 0));
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(policy.versionFor("tcp://rabbit:1883"), kMqttVersion311);
        EXPECT_EQ(policy.versionFor("tcp://mosquitto:1883"), kMqttVersion5);
    }
    policy.setChoice(MqttVersionChoice::automatic);
    EXPECT_EQ(policy.versionFor("tcp://rabbit:1883"), kMqttVersion5);
}

TEST(ProtocolVersionPolicy, TriesThreeOneOneOnceWhenAFiveConnectIsClosedEarlyAndUnanswered) {
    using std::chrono::milliseconds;
    const milliseconds timeout{10'000};
    struct Case {
        MqttVersionChoice choice;
        int version;
        int return_code;
        milliseconds elapsed;
        bool tries_311;
    };
    const std::vector<Case> cases = {
        {MqttVersionChoice::automatic, kMqttVersion5, -1, milliseconds{3}, true},  // closed
        {MqttVersionChoice::automatic, kMqttVersion5, -1, milliseconds{4'999}, true},
        {MqttVersionChoice::automatic, kMqttVersion5, -1, milliseconds{5'000}, false},
        {MqttVersionChoice::automatic, kMqttVersion5, -1, timeout, false},  // frozen: time-out
        {MqttVersionChoice::automatic, kMqttVersion5, 1, milliseconds{3}, false},  // a refusal
        {MqttVersionChoice::automatic, kMqttVersion5, 5, milliseconds{3}, false},
        {MqttVersionChoice::automatic, kMqttVersion311, -1, milliseconds{3}, false},
        {MqttVersionChoice::v5, kMqttVersion5, -1, milliseconds{3}, false},
        {MqttVersionChoice::v3_1_1, kMqttVersion311, -1, milliseconds{3}, false},
    };
    for (const auto& c : cases) {
        const ProtocolVersionPolicy policy(c.choice);
        EXPECT_EQ(
            policy.worthTrying311("tcp://a:1883", c.version, c.return_code, c.elapsed, timeout),
            c.tries_311)
            << static_cast<int>(c.choice) << " v" << c.version << " rc " << c.return_code
            << " after " << c.elapsed.count() << " ms";
    }
}

TEST(ProtocolVersionPolicy, KeepsThreeOneOneOnlyOnceTheTryConnected) {
    using std::chrono::milliseconds;
    ProtocolVersionPolicy policy;
    const milliseconds early{3};
    const milliseconds timeout{10'000};
    // The try failed too (a broker that closes every connection): 5 is asked again next time.
    ASSERT_TRUE(policy.worthTrying311("tcp://rabbit:1883", kMqttVersion5, -1, early, timeout));
    EXPECT_EQ(policy.versionFor("tcp://rabbit:1883"), kMqttVersion5);
    // The try connected, once: a broker still starting may do that; 5 is asked again.
    EXPECT_FALSE(policy.keep311("tcp://rabbit:1883"));
    EXPECT_EQ(policy.versionFor("tcp://rabbit:1883"), kMqttVersion5);
    // The same answer a second time in a row: the fallback holds, said once.
    EXPECT_TRUE(policy.keep311("tcp://rabbit:1883"));
    EXPECT_FALSE(policy.keep311("tcp://rabbit:1883"));
    EXPECT_EQ(policy.versionFor("tcp://rabbit:1883"), kMqttVersion311);
    EXPECT_EQ(policy.versionFor("tcp://mosquitto:1883"), kMqttVersion5);
    // Already on 3.1.1 there: a later early close is no reason for another try.
    EXPECT_FALSE(policy.worthTrying311("tcp://rabbit:1883", kMqttVersion5, -1, early, timeout));
}

// What a fleet showed: a broker restart closes the first version-5 attempts unanswered while it
// starts. A fallback holds only on evidence that holds, and 5 is asked again after a while.
TEST(ProtocolVersionPolicy, FallsBackOnEvidenceThatHoldsAndAsksFiveAgainLater) {
    using namespace std::chrono_literals;
    ProtocolVersionPolicy::Clock::time_point now{};
    ProtocolVersionPolicy policy(MqttVersionChoice::automatic, [&now] { return now; });
    const std::string rabbit = "tcp://rabbit:1883";
    const std::string mosquitto = "tcp://mosquitto:1883";
    enum class Event { closed_then_311, connected_5, refused_5, minutes_pass };
    struct Step {
        Event event;
        int version_after;  // at `server`
        bool said = false;  // the fallback's line is due
    };
    struct Case {
        const char* name;
        const std::string& server;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"ARestartClosesOnceAndFiveServesAgain",
         mosquitto,
         {{Event::closed_then_311, kMqttVersion5},
          {Event::connected_5, kMqttVersion5},
          {Event::closed_then_311, kMqttVersion5}}},
        {"TwiceInARowHoldsForAWhileThenFiveIsAskedAgain",
         rabbit,
         {{Event::closed_then_311, kMqttVersion5},
          {Event::closed_then_311, kMqttVersion311, true},
          {Event::minutes_pass, kMqttVersion5},
          {Event::closed_then_311, kMqttVersion311},
          {Event::minutes_pass, kMqttVersion5},
          {Event::connected_5, kMqttVersion5},
          {Event::closed_then_311, kMqttVersion5}}},
        {"ARefusalHoldsAtOnceForAWhile",
         rabbit,
         {{Event::refused_5, kMqttVersion311, true},
          {Event::minutes_pass, kMqttVersion5},
          {Event::refused_5, kMqttVersion311},
          {Event::minutes_pass, kMqttVersion5},
          {Event::connected_5, kMqttVersion5}}},
    };
    for (const Case& c : cases) {
        policy.setChoice(MqttVersionChoice::automatic);  // forgets every server
        int k = 0;
        for (const Step& step : c.steps) {
            bool said = false;
            switch (step.event) {
                case Event::closed_then_311:
                    said = policy.keep311(c.server);
                    break;
                case Event::connected_5:
                    policy.connectedWith5(c.server);
                    break;
                case Event::refused_5:
                    EXPECT_TRUE(policy.fallBack(c.server, kMqttVersion5, 1, 0)) << c.name << k;
                    said = policy.firstWord(c.server);
                    break;
                case Event::minutes_pass:
                    now += ProtocolVersionPolicy::kAskFiveAgain + 1s;
                    break;
            }
            EXPECT_EQ(policy.versionFor(c.server), step.version_after) << c.name << " step " << k;
            EXPECT_EQ(said, step.said) << c.name << " step " << k;
            ++k;
        }
        // Another broker of the list is not concerned.
        EXPECT_EQ(policy.versionFor("tcp://other:1883"), kMqttVersion5) << c.name;
    }
}

TEST(MaximumPacketSize, IsTheMessageBoundPlusTheLongestHeaderTheGatewayTakes) {
    struct Case {
        std::size_t max_message_bytes;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {0, 0},  // no bound: nothing announced
        {256, 256 + kPublishOverheadBytes},
        {65536, 65536 + kPublishOverheadBytes},
        {10'000'000, 10'000'000 + kPublishOverheadBytes},
        // Never beyond the largest packet MQTT can carry.
        {kLargestMqttPacket - kPublishOverheadBytes - 1, kLargestMqttPacket - 1},
        {kLargestMqttPacket - kPublishOverheadBytes, kLargestMqttPacket},
        {268435455, kLargestMqttPacket},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maximum_packet_size(c.max_message_bytes), c.expected) << c.max_message_bytes;
    }
    // A request on the longest topic with the longest Response Topic and Correlation Data, the
    // payload at the bound, still fits.
    const std::size_t longest_request = 5 + (2 + 65535) + 2 + 4 + 2 * (1 + 2 + 65535) + 65536;
    EXPECT_LE(longest_request, maximum_packet_size(65536));
}

// The bytes of a PUBLISH as the broker counts them against its Maximum Packet Size.
TEST(PublishPacketBytes, FixedHeaderTopicIdentifierPropertiesAndPayload) {
    struct Case {
        std::size_t topic;
        std::size_t payload;
        int qos;
        bool mqtt5;
        std::size_t properties;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {1, 0, 0, false, 0, 5},    // 1 + 1 + (2 + 1)
        {1, 10, 1, false, 0, 17},  // the packet identifier: 2 more
        {1, 0, 0, true, 0, 6},     // the properties' length, 0
        {1, 10, 0, true, correlation_data_bytes(3), 22},
        {1, 124, 0, false, 0, 129},          // remaining length 127: one byte
        {1, 125, 0, false, 0, 131},          // 128: two bytes
        {1, 16380, 0, false, 0, 16386},      // 16383: two bytes
        {1, 16381, 0, false, 0, 16388},      // 16384: three bytes
        {1, 2097149, 0, false, 0, 2097157},  // 2097152: four bytes
        {65535, 65536, 0, true, correlation_data_bytes(65535),
         1 + 3 + (2 + 65535) + (3 + 3 + 65535) + 65536},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publish_packet_bytes(c.topic, c.payload, c.qos, c.mqtt5, c.properties),
                  c.expected)
            << c.topic << " " << c.payload;
    }
}

TEST(PublishPacketBytes, ABrokersMaximumBoundsAndNoneLeavesTheProtocolsOwn) {
    EXPECT_TRUE(fits_broker_maximum(70000, 70000));
    EXPECT_FALSE(fits_broker_maximum(70001, 70000));
    EXPECT_TRUE(fits_broker_maximum(kLargestMqttPacket, 0));
    EXPECT_FALSE(fits_broker_maximum(std::size_t{kLargestMqttPacket} + 1, 0));
}

}  // namespace
