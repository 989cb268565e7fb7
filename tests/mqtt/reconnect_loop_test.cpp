// The reconnection loop on its own: attempts until one succeeds, cancelling, starting again,
// a loss reported while an attempt runs, and a pause cut short once a silent port answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "counter.h"
#include "reconnect_loop.h"

namespace {

using test_support::Counter;

TEST(ReconnectLoop, AttemptsUntilOneSucceedsThenStartsAgainOnRequest) {
    Counter attempts;
    std::atomic<int> succeed_at{2};
    ReconnectLoop loop([&](const std::function<bool()>&) {
        attempts.add();
        return attempts.value() >= succeed_at;
    });
    loop.start();
    loop.start();  // already attempting: no second loop
    ASSERT_TRUE(attempts.wait_for(2));
    loop.cancel();  // returns at once: the loop is idle after its success
    EXPECT_EQ(attempts.value(), 2);

    succeed_at = 3;
    loop.start();
    ASSERT_TRUE(attempts.wait_for(3));
    loop.cancel();
    EXPECT_EQ(attempts.value(), 3);
}

TEST(ReconnectLoop, CancelEndsARunningAttemptAndNoneFollows) {
    Counter attempts;
    std::atomic<bool> in_attempt{false};
    ReconnectLoop loop([&](const std::function<bool()>& cancelled) {
        in_attempt = true;
        attempts.add();
        while (!cancelled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        in_attempt = false;
        return true;
    });
    loop.start();
    ASSERT_TRUE(attempts.wait_for(1));
    loop.cancel();
    EXPECT_FALSE(in_attempt);
    EXPECT_EQ(attempts.value(), 1);
}

TEST(ReconnectLoop, ALossReportedDuringASuccessfulAttemptIsNotLost) {
    Counter attempts;
    ReconnectLoop* self = nullptr;
    ReconnectLoop loop([&](const std::function<bool()>&) {
        attempts.add();
        if (attempts.value() == 1) {
            self->start();  // the new connection broke before the attempt returned
        }
        return true;
    });
    self = &loop;
    loop.start();
    ASSERT_TRUE(attempts.wait_for(2));
    loop.cancel();
    EXPECT_EQ(attempts.value(), 2);
}

TEST(ReconnectLoop, StopEndsItForGood) {
    Counter attempts;
    ReconnectLoop loop([&](const std::function<bool()>&) {
        attempts.add();
        return false;
    });
    loop.start();
    ASSERT_TRUE(attempts.wait_for(1));
    loop.stop();
    const int seen = attempts.value();
    loop.start();  // ignored
    loop.cancel();
    EXPECT_EQ(attempts.value(), seen);
}

// A pause of an hour: only its early end lets a second attempt come within the test's patience.
TEST(ReconnectLoop, APauseBegunWithThePortSilentEndsWhenItAnswers) {
    const struct {
        const char* what;
        std::vector<bool> port;  // the answers to the looks, in order; the last one repeats
        bool second_attempt;     // before the hour is up
    } cases[] = {
        {"a cut that heals: silent, silent, then answering", {false, false, true}, true},
        {"answering at the pause's start (a refusing or frozen broker)", {true}, false},
        {"silent throughout", {false}, false},
    };
    for (const auto& c : cases) {
        Counter attempts;
        Counter looks;
        std::mutex mutex;
        std::size_t next = 0;
        ReconnectLoop loop(
            [&](const std::function<bool()>&) {
                attempts.add();
                return attempts.value() >= 2;
            },
            [](unsigned failures) {
                return failures == 0 ? std::chrono::milliseconds(0) : std::chrono::hours(1);
            },
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                const bool answers = c.port[std::min(next, c.port.size() - 1)];
                ++next;
                looks.add();
                return answers;
            });
        loop.start();
        ASSERT_TRUE(attempts.wait_for(1)) << c.what;
        if (c.second_attempt) {
            EXPECT_TRUE(attempts.wait_for(2)) << c.what;
            EXPECT_EQ(looks.value(), 3) << c.what;
        } else {
            // Three looks' time: an answering port is looked at once, a silent one every look.
            EXPECT_FALSE(attempts.wait_for(2, 3 * ReconnectLoop::kPortLook)) << c.what;
            EXPECT_EQ(looks.value() == 1, c.port.front()) << c.what;
        }
        loop.cancel();
    }
}

TEST(ReconnectDelay, StartsWithinASecondAndIsCapped) {
    const std::vector<long> expected_ms = {500, 1000, 2000, 4000, 5000, 5000, 5000};
    for (unsigned failures = 0; failures < expected_ms.size(); ++failures) {
        EXPECT_EQ(reconnect_delay(failures).count(), expected_ms[failures]) << failures;
    }
    EXPECT_EQ(reconnect_delay(1000000).count(), 5000);
}

TEST(ReconnectDelay, JitterSpreadsHalfToOneAndAHalfSteps) {
    const std::pair<double, long> cases[] = {
        {0.0, 500}, {0.5, 1000}, {0.999, 1499}, {-1.0, 500}, {2.0, 1500}};
    for (const auto& [uniform, ms] : cases) {
        EXPECT_EQ(jittered(std::chrono::milliseconds(1000), uniform).count(), ms) << uniform;
    }
}

}  // namespace
