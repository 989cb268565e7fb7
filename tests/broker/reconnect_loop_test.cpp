// The reconnection loop on its own: attempts until one succeeds, cancelling, starting again,
// and a loss reported while an attempt runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "reconnect_loop.h"

namespace {

// Counts attempts and lets the test wait for a number of them.
class Attempts {
  public:
    void record() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(ReconnectLoop, AttemptsUntilOneSucceedsThenStartsAgainOnRequest) {
    Attempts attempts;
    std::atomic<int> succeed_at{2};
    ReconnectLoop loop([&](const std::function<bool()>&) {
        attempts.record();
        return attempts.count() >= succeed_at;
    });
    loop.start();
    loop.start();  // already attempting: no second loop
    ASSERT_TRUE(attempts.wait_for(2));
    loop.cancel();  // returns at once: the loop is idle after its success
    EXPECT_EQ(attempts.count(), 2);

    succeed_at = 3;
    loop.start();
    ASSERT_TRUE(attempts.wait_for(3));
    loop.cancel();
    EXPECT_EQ(attempts.count(), 3);
}

TEST(ReconnectLoop, CancelEndsARunningAttemptAndNoneFollows) {
    Attempts attempts;
    std::atomic<bool> in_attempt{false};
    ReconnectLoop loop([&](const std::function<bool()>& cancelled) {
        in_attempt = true;
        attempts.record();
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
    EXPECT_EQ(attempts.count(), 1);
}

TEST(ReconnectLoop, ALossReportedDuringASuccessfulAttemptIsNotLost) {
    Attempts attempts;
    ReconnectLoop* self = nullptr;
    ReconnectLoop loop([&](const std::function<bool()>&) {
        attempts.record();
        if (attempts.count() == 1) {
            self->start();  // the new connection broke before the attempt returned
        }
        return true;
    });
    self = &loop;
    loop.start();
    ASSERT_TRUE(attempts.wait_for(2));
    loop.cancel();
    EXPECT_EQ(attempts.count(), 2);
}

TEST(ReconnectLoop, StopEndsItForGood) {
    Attempts attempts;
    ReconnectLoop loop([&](const std::function<bool()>&) {
        attempts.record();
        return false;
    });
    loop.start();
    ASSERT_TRUE(attempts.wait_for(1));
    loop.stop();
    const int seen = attempts.count();
    loop.start();  // ignored
    loop.cancel();
    EXPECT_EQ(attempts.count(), seen);
}

}  // namespace
