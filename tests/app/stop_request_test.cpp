// The stop request between the signal thread and the main loop, and the exit status of a stop.
#include "stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(StopRequest, WakesTheWaiterAtOnceAndTheFirstSignalWins) {
    StopRequest request;
    EXPECT_FALSE(request.wait_for(0ms).has_value());
    std::thread signals([&] {
        std::this_thread::sleep_for(50ms);
        request.request(SIGTERM);
        request.request(SIGINT);
    });
    EXPECT_EQ(request.wait_for(30s), SIGTERM);  // long before the 30 s
    signals.join();
    EXPECT_TRUE(request.requested());
    EXPECT_EQ(request.wait_for(0ms), SIGTERM);
}

// A wake ends one wait, the one under way or the next, and is no stop.
TEST(StopRequest, AWakeEndsOneWaitWithoutAStop) {
    StopRequest request;
    request.wake();
    EXPECT_FALSE(request.wait_for(1h).has_value());  // at once: the wake came first
    EXPECT_FALSE(request.requested());
    std::thread waker([&] { request.wake(); });
    EXPECT_FALSE(request.wait_for(1h).has_value());  // the wake under way, or the one before
    waker.join();
    request.wake();
    request.request(SIGINT);
    EXPECT_EQ(request.wait_for(1h), SIGINT) << "a stop beside a wake is the stop";
}

TEST(StopRequest, ExitStatusOfEachStopSignal) {
    const std::pair<int, int> cases[] = {{SIGINT, 2}, {SIGTERM, 15}, {SIGHUP, 129}, {SIGQUIT, 131}};
    for (const auto& [signum, status] : cases) {
        EXPECT_EQ(stopExitStatus(signum), status) << signum;
    }
}

}  // namespace
