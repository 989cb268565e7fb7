// The takeover rule as a sequence of lost connections and how long each lasted: when the run of
// short ones starts the longer pauses, that it is said once, and when the usual pace returns.

#include "takeover_rule.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Loss {
    std::chrono::steady_clock::duration lasted;
    bool warn;                // this loss starts the longer pauses
    bool backing_off;         // afterwards
    bool taken_over = false;  // the broker said the session was taken over (MQTT 5, 0x8E)
    // The connection was made only after a failed attempt: the broker was away (a restart).
    bool after_failures = false;
};

struct TakeoverCase {
    const char* name;
    std::vector<Loss> losses;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const TakeoverCase& c, std::ostream* os) {
    *os << c.name;
}

class Takeover : public ::testing::TestWithParam<TakeoverCase> {};

TEST(TakeoverRule, AnOverloadedBrokerIsWaitedFor) {
    for (const int code : {0x88, 0x89, 0x97, 0x9F}) {
        EXPECT_TRUE(TakeoverRule::asksToWait(code)) << code;
    }
    for (const int code : {0x00, 0x80, 0x84, 0x86, 0x87, 0x8E, 0x9C, 0x9D, -1}) {
        EXPECT_FALSE(TakeoverRule::asksToWait(code)) << code;
    }
}

TEST_P(Takeover, LossByLoss) {
    TakeoverRule rule;
    EXPECT_FALSE(rule.backingOff());
    int k = 0;
    for (const Loss& loss : GetParam().losses) {
        const bool warned = loss.taken_over       ? rule.sessionTakenOver()
                            : loss.after_failures ? rule.connectionLostAfterFailures()
                                                  : rule.connectionLost(loss.lasted);
        EXPECT_EQ(warned, loss.warn) << "loss " << k;
        EXPECT_EQ(rule.backingOff(), loss.backing_off) << "loss " << k;
        EXPECT_EQ(rule.step(500ms), loss.backing_off ? milliseconds(30s) : 500ms) << "loss " << k;
        ++k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Takeover,
    ::testing::Values(
        TakeoverCase{"ThreeShortInARow",
                     {{1s, false, false}, {2s, false, false}, {0s, true, true}}},
        TakeoverCase{"SaidOnceHoweverLongTheStorm",
                     {{1s, false, false},
                      {1s, false, false},
                      {1s, true, true},
                      {1s, false, true},
                      {9999ms, false, true},
                      {1s, false, true}}},
        TakeoverCase{"TenSecondsIsNotShort",
                     {{10s, false, false}, {10s, false, false}, {10s, false, false}}},
        TakeoverCase{"ALongConnectionBreaksTheRun",
                     {{1s, false, false},
                      {1s, false, false},
                      {10s, false, false},
                      {1s, false, false},
                      {1s, false, false},
                      {1s, true, true}}},
        TakeoverCase{"ALongConnectionEndsThePausesAndAFreshRunWarnsAgain",
                     {{1s, false, false},
                      {1s, false, false},
                      {1s, true, true},
                      {5min, false, false},
                      {1s, false, false},
                      {1s, false, false},
                      {1s, true, true}}},
        TakeoverCase{"TheBrokerSaysSoAtOnce", {{5min, true, true, true}}},
        TakeoverCase{"SaidOnceWhetherByReasonOrByRun",
                     {{1s, false, false},
                      {0s, true, true, true},
                      {1s, false, true},
                      {1s, false, true},
                      {0s, false, true, true}}},
        TakeoverCase{
            "AfterTheRunTheReasonAddsNothing",
            {{1s, false, false}, {1s, false, false}, {1s, true, true}, {0s, false, true, true}}},
        TakeoverCase{"ALongConnectionAfterATakeoverEndsThePauses",
                     {{0s, true, true, true}, {5min, false, false}, {0s, true, true, true}}},
        // Broker restarts 2 to 5 s apart: each reconnection needed a second attempt.
        TakeoverCase{"RestartsHoweverCloseAreNoTakeover",
                     {{2s, false, false, false, true},
                      {5s, false, false, false, true},
                      {2s, false, false, false, true},
                      {5s, false, false, false, true},
                      {2s, false, false, false, true}}},
        TakeoverCase{"ARestartBreaksARunAndEndsThePauses",
                     {{1s, false, false},
                      {1s, false, false},
                      {1s, false, false, false, true},
                      {1s, false, false},
                      {1s, false, false},
                      {1s, true, true},
                      {1s, false, false, false, true}}}),
    [](const ::testing::TestParamInfo<TakeoverCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
