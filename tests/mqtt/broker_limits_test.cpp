// The broker's sizes without a broker: the CONNACK's Maximum Packet Size bounds each publish
// exactly, its refusals are counted into one line now and then, and a large message dropped on
// MQTT 3.1.1 asks once for a new client.

#include "broker_limits.h"

#include <gtest/gtest.h>

#include "protocol_version.h"

namespace {

using namespace std::chrono_literals;

struct SizeCase {
    const char* name;
    int version;
    std::uint32_t maximum;
    std::size_t payload;
    bool fits;
};

TEST(BrokerLimits, EveryPublishIsMeasuredAgainstTheBrokersMaximum) {
    // The largest payload of a QoS 0 PUBLISH on "t" that makes a packet of 1000 bytes.
    std::size_t at_limit = 0;
    while (publish_packet_bytes(1, at_limit + 1, 0, true, 0) <= 1000) {
        ++at_limit;
    }
    const SizeCase cases[] = {
        {"no maximum given", kMqttVersion5, 0, 1 << 20, true},
        {"at the maximum", kMqttVersion5, 1000, at_limit, true},
        {"one byte over", kMqttVersion5, 1000, at_limit + 1, false},
        {"3.1.1 has no maximum", kMqttVersion311, 1000, 1 << 20, true},
    };
    for (const SizeCase& c : cases) {
        BrokerLimits limits;
        limits.connected(c.version, c.maximum);
        const BrokerLimits::Verdict verdict =
            limits.check(1, c.payload, 0, 0, BrokerLimits::Clock::time_point() + 1h);
        EXPECT_EQ(verdict.fits, c.fits) << c.name;
        EXPECT_EQ(verdict.say, !c.fits) << c.name;
        EXPECT_EQ(verdict.bytes, publish_packet_bytes(1, c.payload, 0, c.version == 5, 0));
    }
}

TEST(BrokerLimits, RefusalsAreSaidOnceThenCountedEveryInterval) {
    BrokerLimits limits;
    limits.connected(kMqttVersion5, 100);
    const auto start = BrokerLimits::Clock::time_point() + 1h;
    EXPECT_TRUE(limits.check(1, 500, 0, 0, start).say);
    EXPECT_FALSE(limits.check(1, 500, 0, 0, start + 1s).say);
    const BrokerLimits::Verdict later = limits.check(1, 500, 0, 0, start + 11s);
    EXPECT_TRUE(later.say);
    EXPECT_EQ(later.dropped, 2U);
}

TEST(BrokerLimits, ALargeDropOn311AsksOnceForANewClient) {
    const struct {
        int version;
        std::size_t bytes;
        std::size_t held;
    } cases[] = {
        {kMqttVersion311, BrokerLimits::kRenewAfterDropAbove + 1,
         BrokerLimits::kRenewAfterDropAbove + 1},
        {kMqttVersion311, BrokerLimits::kRenewAfterDropAbove, 0},
        {kMqttVersion5, 10 * BrokerLimits::kRenewAfterDropAbove, 0},  // never read whole
    };
    for (const auto& c : cases) {
        BrokerLimits limits;
        limits.connected(c.version, 0);
        limits.droppedIncoming(c.bytes);
        EXPECT_EQ(limits.takeHeld(), c.held) << c.bytes;
        EXPECT_EQ(limits.takeHeld(), 0U);
    }
}

}  // namespace
