/*
 * Reconnects on a thread of its own, with growing pauses, until an attempt succeeds or is no
 * longer wanted. start sets wanted_ and wakes run, which pauses in wait_out and then calls the
 * attempt without the mutex. cancel withdraws the wish and waits for the loop to settle, while
 * stop ends the loop for good. The flags are guarded by mutex_, and changed_ signals their
 * changes.
 */
#include "reconnect_loop.h"

#include <algorithm>
#include <iostream>
#include <random>
#include <system_error>

#include "console_line.h"

std::chrono::milliseconds reconnect_delay(unsigned failed_attempts) {
    constexpr std::chrono::milliseconds kFirst{500};
    constexpr std::chrono::milliseconds kLongest{5000};
    // The pauses are 500, 1000, 2000, 4000 and then 5000 ms. The bound on doublings keeps the
    // shift in range however many attempts fail.
    const unsigned doublings = std::min(failed_attempts, 4u);
    return std::min(kFirst * (1u << doublings), kLongest);
}

double uniform_draw() {
    thread_local std::mt19937 random{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

std::chrono::milliseconds jittered(std::chrono::milliseconds step, double uniform) {
    // The factor lies between 0.5 and 1.5, so a step of 1000 ms becomes 500 to 1500 ms.
    const double factor = 0.5 + std::clamp(uniform, 0.0, 1.0);
    return std::chrono::milliseconds(
        static_cast<int64_t>(static_cast<double>(step.count()) * factor));
}

ReconnectLoop::ReconnectLoop(Attempt attempt, Delay delay, PortAnswers port_answers)
    : attempt_(std::move(attempt)),
      delay_(std::move(delay)),
      port_answers_(std::move(port_answers)) {}

ReconnectLoop::~ReconnectLoop() {
    stop();
}

void ReconnectLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set first, so that no later prepare or start brings the thread back. The lock is
        // released before the thread is stopped, because run needs it to return.
        quit_ = true;
    }
    thread_.stop();
}

void ReconnectLoop::prepare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quit_) {
        thread_.start([this] { run(); });  // waits until it is wanted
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
    if (!thread_.running()) {
        try {
            thread_.start([this] { run(); });
        } catch (const std::system_error& e) {
            // Left set, it would make later calls only mark again_, with no thread to act on it.
            wanted_ = false;
            print_error("错误：无法启动重新连接的线程（", e.what(), "），不再重新连接。");
            return;
        }
    }
    changed_.notify_all();
}

// Returns once no attempt or pause is under way. Called from inside the attempt it would wait for
// itself.
void ReconnectLoop::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !attempting_; });
}

void ReconnectLoop::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return thread_.stopping() || wanted_; });
        if (thread_.stopping()) {
            return;
        }
        attempting_ = true;
        const auto cancelled = [this] {
            // Takes the mutex itself, which is one reason the attempt is called unlocked.
            std::lock_guard<std::mutex> guard(mutex_);
            return !wanted_;
        };
        unsigned failures = 0;
        while (!wait_out(lock, delay_(failures))) {
            // Cleared just before the attempt, so that only a loss reported during it counts.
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

// Returns true when the connection is no longer wanted, false when the attempt is due. The lock is
// held on entry and return but released while the port is tried. A port silent at first is tried
// again every kPortLook and ends the pause early once it answers; one that answers at once gets
// the full pause.
bool ReconnectLoop::wait_out(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds pause) {
    const auto unwanted = [this] { return !wanted_; };
    const auto until = std::chrono::steady_clock::now() + pause;
    bool silent = false;
    if (port_answers_ && pause > kPortLook) {
        lock.unlock();
        silent = !port_answers_();
        lock.lock();
    }
    while (silent) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= kPortLook) {
            break;
        }
        if (changed_.wait_for(lock, kPortLook, unwanted)) {
            return true;
        }
        lock.unlock();
        silent = !port_answers_();
        lock.lock();
        if (!silent) {
            // Not simply false: a cancel may have come while the lock was released.
            return unwanted();  // the port is back: the attempt now
        }
    }
    return changed_.wait_until(lock, until, unwanted);
}
