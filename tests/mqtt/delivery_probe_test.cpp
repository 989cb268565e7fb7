// The delivery probe's rules: which messages on its topic are the gateway's own and which a
// twin's, and when a probe that never once came back on a broker is left off there.

#include "delivery_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Heard = DeliveryProbe::Heard;

TEST(DeliveryProbe, TellsItsOwnMessagesFromATwinsAndFromAnythingElse) {
    struct Case {
        std::string payload;
        Heard heard;
        std::uint64_t back_after;  // the highest own number back afterwards
    };
    const std::vector<Case> cases = {
        {DeliveryProbe::payload(1, "aaaa"), Heard::own, 1},
        {DeliveryProbe::payload(7, "bbbb"), Heard::twin, 1},   // same topic, another gateway
        {DeliveryProbe::payload(9, "aaaab"), Heard::twin, 1},  // a token that only starts alike
        {"{\"probe\":3}", Heard::own, 3},  // a gateway from before the token: no twin for sure
        {DeliveryProbe::payload(2, "aaaa"), Heard::own, 3},  // late: never back down
        {"{\"probe\":", Heard::not_probe, 3},
        {"{\"online\":true}", Heard::not_probe, 3},
        {"", Heard::not_probe, 3},
    };
    DeliveryProbe probe("aaaa");
    ASSERT_TRUE(probe.start("positioning/gw/probe"));
    for (const Case& c : cases) {
        EXPECT_EQ(probe.arrived(c.payload), c.heard) << c.payload;
        EXPECT_TRUE(probe.back(c.back_after)) << c.payload;
        EXPECT_FALSE(probe.back(c.back_after + 1)) << c.payload;
    }
    EXPECT_TRUE(probe.firstTwin());
    EXPECT_FALSE(probe.firstTwin());  // said once
}

TEST(DeliveryProbe, NumbersItsMessagesAndStartsOnce) {
    DeliveryProbe probe("t0");
    EXPECT_FALSE(probe.active());
    EXPECT_EQ(probe.next("tcp://a:1883").number, 0u);  // not started: nothing to send
    EXPECT_TRUE(probe.start("p/probe"));
    EXPECT_FALSE(probe.start("q/probe"));
    EXPECT_EQ(probe.topic(), "p/probe");
    EXPECT_TRUE(probe.isTopic("p/probe"));
    EXPECT_FALSE(probe.isTopic("q/probe"));
    const DeliveryProbe::Message first = probe.next("tcp://a:1883");
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.payload, "{\"probe\":1,\"from\":\"t0\"}");
    EXPECT_EQ(probe.next("tcp://a:1883").number, 2u);
}

// A broker whose rules refuse the probe never brings it back: left off there after the second
// miss, said once; one where it came back once is a broker that stopped delivering, never left
// off; another broker of the list is not concerned.
TEST(DeliveryProbe, LeftOffOnlyWhereItNeverOnceCameBack) {
    enum class Event { miss, back };
    struct Step {
        const char* broker;
        Event event;
        bool said;  // missed() returns true: left off now, the line is due
        bool left_off_after;
    };
    const std::vector<std::vector<Step>> cases = {
        {{"a", Event::miss, false, false},
         {"a", Event::miss, true, true},
         {"a", Event::miss, false, true},
         {"b", Event::miss, false, false}},
        {{"a", Event::back, false, false},
         {"a", Event::miss, false, false},
         {"a", Event::miss, false, false},
         {"a", Event::miss, false, false}},
        {{"a", Event::miss, false, false},
         {"a", Event::back, false, false},
         {"a", Event::miss, false, false},
         {"a", Event::miss, false, false}},
        {{"a", Event::miss, false, false},
         {"a", Event::miss, true, true},
         {"a", Event::back, false, false}},  // rules mended: it comes back after all
    };
    int k = 0;
    for (const auto& steps : cases) {
        DeliveryProbe probe("t");
        probe.start("p/probe");
        int n = 0;
        for (const Step& step : steps) {
            bool said = false;
            if (step.event == Event::miss) {
                said = probe.missed(step.broker);
            } else {
                probe.cameBack(step.broker);
            }
            EXPECT_EQ(said, step.said) << "case " << k << " step " << n;
            EXPECT_EQ(probe.leftOff(step.broker), step.left_off_after)
                << "case " << k << " step " << n;
            EXPECT_EQ(probe.next(step.broker).number == 0, step.left_off_after);
            ++n;
        }
        ++k;
    }
}

// What the controller says and does of a message on the probe's topic and of a miss: the twin
// line once, its own message back marking the broker, the refusal line once, then left off.
TEST(DeliveryProbe, HeardAndRefusedOnSayTheirLinesOnce) {
    DeliveryProbe probe("aaaa");
    probe.start("p/probe");
    EXPECT_EQ(probe.heard(DeliveryProbe::payload(1, "bbbb"), "a"), probe_twin_line("p/probe"));
    EXPECT_EQ(probe.heard(DeliveryProbe::payload(2, "bbbb"), "a"), std::nullopt);
    EXPECT_EQ(probe.heard("{}", "a"), std::nullopt);
    struct Step {
        const char* broker;
        bool refused;
        bool said;
    };
    const std::vector<Step> misses = {
        {"b", false, false}, {"b", true, true}, {"b", true, false}, {"a", false, false}};
    EXPECT_EQ(probe.heard(DeliveryProbe::payload(1, "aaaa"), "a"), std::nullopt);  // back on a
    for (const Step& step : misses) {
        std::string line;
        EXPECT_EQ(probe.refusedOn(step.broker, line), step.refused) << step.broker;
        EXPECT_EQ(line, step.said ? probe_refused_line(step.broker, "p/probe") : "") << step.broker;
    }
}

}  // namespace
