// When a question of the broker watch's gets a fresh connection tried, and the causes it and an
// unanswered subscription give for dropping the connection.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "stall_check.h"

namespace {

using std::chrono::milliseconds;
using Time = StallCheck::Clock::time_point;

TEST(StallCheck, TriesAFreshConnectionPastTheDelayWithinThePatience) {
    const Time since{std::chrono::hours(1)};
    struct Case {
        milliseconds waited;
        std::optional<milliseconds> arrival;  // after `since`, or none
        bool due;
        bool sending_stuck = false;  // the gateway's own connection backing off a retransmission
    };
    const std::vector<Case> cases = {
        {milliseconds(1999), std::nullopt, false},
        {milliseconds(2000), std::nullopt, true},
        {milliseconds(2500), std::nullopt, false},  // within a second of the last try
        {milliseconds(3000), std::nullopt, true},
        {milliseconds(4000), milliseconds(0), false},          // delivered since: not stalled
        {milliseconds(5000), milliseconds(-1000), true},       // delivered before the question
        {milliseconds(7000), milliseconds(6500), true, true},  // delivered, but its sending stuck
        {milliseconds(8000), milliseconds(7500), false, false},
        {milliseconds(15000), std::nullopt, false},  // the patience's own words hold
    };
    StallCheck check;
    for (const auto& c : cases) {
        const std::optional<Time> arrival =
            c.arrival ? std::optional<Time>(since + *c.arrival) : std::nullopt;
        EXPECT_EQ(check.due(since, since + c.waited, std::chrono::seconds(15), arrival,
                            [&c] { return c.sending_stuck; }),
                  c.due)
            << c.waited.count();
    }
}

TEST(StallCheck, Causes) {
    EXPECT_EQ(stalled_cause(std::chrono::seconds(3)),
              "这一连接停滞：代理在 3 秒内没有应答它上面的询问，而新的连接立即得到代理的应答"
              "（网络中断已恢复）");
    EXPECT_EQ(unanswered_subscription_cause(std::chrono::seconds(30), "a/#"),
              "代理在 30 秒内没有应答主题 \"a/#\" 的订阅（没有 SUBACK，或 SUBACK 与请求不符）");
}

}  // namespace
