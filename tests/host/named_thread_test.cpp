// The gateway's thread base: each thread carries its name, a stop reaches a body that waits on
// its owner's condition, the liveness mark is cleared when the body ends, and a stopped thread
// starts again.

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>

#include "named_thread.h"

namespace {

std::string current_name() {
    std::array<char, 32> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}

// An owner as the gateway's classes are: its own lock and condition, the base's flag in the
// predicate.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    std::string seen_name;
    int runs = 0;
    NamedThread thread{"test-waiter", [this] {
                           std::lock_guard<std::mutex> lock(mutex);
                           changed.notify_all();
                       }};

    void start() {
        thread.start([this] {
            std::unique_lock<std::mutex> lock(mutex);
            seen_name = current_name();
            ++runs;
            thread.liveness().set();
            changed.wait(lock, [this] { return thread.stopping(); });
        });
    }
};

TEST(NamedThread, NamesItsThreadAndStopsAWaitingBody) {
    Waiter waiter;
    waiter.start();
    EXPECT_TRUE(waiter.thread.running());
    waiter.thread.stop();  // returns only once the waiting body has seen the flag
    EXPECT_FALSE(waiter.thread.running());
    EXPECT_EQ(waiter.seen_name, "test-waiter");
    EXPECT_EQ(waiter.runs, 1);
    EXPECT_EQ(waiter.thread.liveness().get(), std::nullopt);
}

TEST(NamedThread, StartsAgainAfterAStop) {
    Waiter waiter;
    waiter.start();
    waiter.thread.stop();
    EXPECT_TRUE(waiter.thread.stopping());
    waiter.start();
    waiter.thread.stop();
    EXPECT_EQ(waiter.runs, 2);
}

TEST(NamedThread, KeepsTheKernelsLengthOfAName) {
    const NamedThread thread("a-name-longer-than-fifteen");
    EXPECT_EQ(thread.name(), "a-name-longer-t");
    EXPECT_EQ(thread.name().size(), NamedThread::kMaxName);
}

TEST(NamedThread, StopWithoutAStartDoesNothing) {
    NamedThread thread("idle");
    thread.stop();
    EXPECT_FALSE(thread.running());
}

}  // namespace
