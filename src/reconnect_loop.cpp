#include "reconnect_loop.h"

#include <algorithm>

std::chrono::milliseconds reconnect_delay(unsigned failed_attempts) {
    constexpr std::chrono::milliseconds kFirst{1000};
    constexpr std::chrono::milliseconds kLongest{5000};
    const unsigned doublings = std::min(failed_attempts, 3u);
    return std::min(kFirst * (1u << doublings), kLongest);
}

ReconnectLoop::ReconnectLoop(Attempt attempt) : attempt_(std::move(attempt)) {}

ReconnectLoop::~ReconnectLoop() {
    stop();
}

void ReconnectLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        wanted_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ReconnectLoop::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) {
        return;
    }
    if (wanted_) {
        // A loss reported while an attempt runs must not be swallowed by that attempt's success.
        again_ = true;
        return;
    }
    wanted_ = true;
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void ReconnectLoop::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !attempting_; });
}

void ReconnectLoop::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || wanted_; });
        if (quit_) {
            return;
        }
        attempting_ = true;
        const auto cancelled = [this] {
            std::lock_guard<std::mutex> guard(mutex_);
            return !wanted_;
        };
        unsigned failures = 0;
        while (!changed_.wait_for(lock, reconnect_delay(failures), [this] { return !wanted_; })) {
            again_ = false;
            lock.unlock();
            const bool connected = attempt_(cancelled);
            lock.lock();
            if (connected && !again_) {
                break;
            }
            // Failed, or connected and lost again at once (then the short pause comes first).
            failures = connected ? 0 : failures + 1;
        }
        wanted_ = false;
        attempting_ = false;
        changed_.notify_all();
    }
}
