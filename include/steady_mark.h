#pragma once

// An instant of the steady clock, or none, in one atomic word: one thread marks it, another
// reads it without a lock (the time of the last report frame, the watchdog's view of a thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

class SteadyMark {
  public:
    using Clock = std::chrono::steady_clock;

    void set(Clock::time_point at = Clock::now()) {
        nanoseconds_.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
            std::memory_order_relaxed);
    }
    void clear() { nanoseconds_.store(0, std::memory_order_relaxed); }

    std::optional<Clock::time_point> get() const {
        const int64_t at = nanoseconds_.load(std::memory_order_relaxed);
        if (at == 0) {
            return std::nullopt;
        }
        return Clock::time_point(std::chrono::nanoseconds(at));
    }

  private:
    std::atomic<int64_t> nanoseconds_{0};  // 0: none
};
