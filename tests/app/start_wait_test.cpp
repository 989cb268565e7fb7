// The start-up's wait: how many attempts, which pauses, which lines, and a stop that ends it,
// against scripted attempts and a clock and pauses of the test's own.

#include "start_wait.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(StartWait, AttemptsWithThePausesUntilThereOrStopped) {
    const struct {
        const char* what;
        // With 0 the first attempt made by the wait succeeds; that the list still has one pause
        // shows that a pause comes before the first attempt.
        int fails;       // attempts that fail before one succeeds
        int stop_after;  // pauses before a stop signal ends one (-1: none)
        bool available;
        unsigned attempts;
        std::vector<long> pauses_ms;
        std::string lines;
    } cases[] = {
        {"there at the first retry",
         0,
         -1,
         true,
         1,
         {500},
         "等待MQTT 代理（GATEWAY_WAIT_AT_START）：按重新连接的间隔重试，期间不再逐次报告...\n"
         "MQTT 代理已可用，等待结束（1 秒，重试 1 次）。\n"},
        {"there after four failures",
         4,
         -1,
         true,
         5,
         {500, 1000, 2000, 4000, 5000},
         "等待MQTT 代理（GATEWAY_WAIT_AT_START）：按重新连接的间隔重试，期间不再逐次报告...\n"
         "MQTT 代理已可用，等待结束（13 秒，重试 5 次）。\n"},
        {"a stop during the third pause",
         100,
         2,
         false,
         2,
         {500, 1000, 2000},
         "等待MQTT 代理（GATEWAY_WAIT_AT_START）：按重新连接的间隔重试，期间不再逐次报告...\n"},
    };
    // The second case adds up to 12500 ms of pauses and five attempts of 100 ms, the 13 seconds in
    // its line. The first takes 600 ms and is given as 1 second, so the time is not cut down.
    for (const auto& c : cases) {
        StartWait::Clock::time_point now{};
        std::vector<long> pauses;
        int attempts = 0;
        int alive = 0;
        StartWait wait;
        wait.what = "MQTT 代理";
        wait.attempt = [&] {
            now += 100ms;  // an attempt takes a while
            return attempts++ >= c.fails;
        };
        wait.pause = [&](std::chrono::milliseconds pause) -> std::optional<int> {
            pauses.push_back(pause.count());
            // With stop_after 2 the third pause is the one that ends in a signal, after two
            // attempts. It is recorded although the clock does not move.
            if (c.stop_after >= 0 && static_cast<int>(pauses.size()) > c.stop_after) {
                return 2;
            }
            now += pause;
            return std::nullopt;
        };
        wait.delay = [](unsigned failed) {
            const long steps[] = {500, 1000, 2000, 4000};
            // The count starts at 1, as the first pause of 500 ms shows; 0 would index before the
            // table. From 5 on the pause stays at 5000 ms.
            return std::chrono::milliseconds(failed <= 4 ? steps[failed - 1] : 5000);
        };
        wait.alive = [&] { ++alive; };
        wait.now = [&] { return now; };
        std::ostringstream out;
        const StartWaitResult result = waitAtStart(wait, out);
        EXPECT_EQ(result.available, c.available) << c.what;
        EXPECT_EQ(result.attempts, c.attempts) << c.what;
        EXPECT_EQ(result.stop_signal.has_value(), !c.available) << c.what;
        EXPECT_EQ(pauses, c.pauses_ms) << c.what;
        // Two signs of life for each attempt; the pause cut short by a stop adds none.
        EXPECT_EQ(alive, 2 * static_cast<int>(c.attempts)) << c.what;
        EXPECT_EQ(out.str(), c.lines) << c.what;
    }
}

}  // namespace
