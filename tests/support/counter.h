#pragma once

// A count that one thread raises and another waits for, with a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "output_capture.h"

namespace test_support {

class Counter {
  public:
    void add() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++value_;
        }
        changed_.notify_all();
    }

    bool wait_for(int value, std::chrono::milliseconds patience = kPatience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return value_ >= value; });
    }

    int value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

}  // namespace test_support
