// The reconnection loop on its own: attempts until one succeeds, cancelling, starting again,
// and a loss reported while an attempt runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
