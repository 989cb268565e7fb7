#pragma once

// A thread of the gateway's own, named for what it does, so that a core, `top -H` and
// /proc/<pid>/task/*/comm tell the serial listener from the broker watch; its stop, wake-up,
// join and liveness mark are here, once, instead of in every class that needs a thread.
//
// The owner keeps its own lock and condition for its work. It gives the thread a wake-up (notify
// its condition under its lock, write its eventfd) that stop() calls after raising the stop
// flag: a body that waits on the owner's condition with stopping() in its predicate then ends
// at once, and one that looked at the flag just before is already waiting when the wake-up
// takes the lock.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "steady_mark.h"

class NamedThread {
  public:
    using Wake = std::function<void()>;
    // The kernel keeps this many bytes of a thread's name.
    static constexpr std::size_t kMaxName = 15;

    // `name`: at most kMaxName bytes, distinct among the gateway's threads; `wake`: how a stop
    // reaches a waiting body (none: the body looks at stopping() often enough by itself).
    explicit NamedThread(const std::string& name, Wake wake = {});
    // stop()
    ~NamedThread();

    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    // Runs `body` on a new thread of this name, unless one runs already; the stop flag is
    // lowered first. Throws std::system_error when no thread can be had.
    void start(std::function<void()> body);
    // Raises the stop flag, wakes the body and waits for it to end; the flag stays raised until
    // the next start(). Never call it from the body itself, nor holding the lock the wake-up
    // takes.
    void stop();
    // For the body: it is to end.
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Started and not yet stopped (joined).
    bool running() const { return thread_.joinable(); }
    const std::string& name() const { return name_; }

    // The liveness mark a watchdog reads: the body sets it (at each pass of its loop, or while
    // it is busy, as its owner defines), and it is cleared when the body ends.
    SteadyMark& liveness() { return liveness_; }
    const SteadyMark& liveness() const { return liveness_; }

    // A thread that nobody joins (the stop signals' taker, a reboot that may outlive the
    // process's stop), named like the others. Throws std::system_error.
    static void startDetached(const std::string& name, std::function<void()> body);
    // Names the calling thread.
    static void nameCurrent(const std::string& name);

  private:
    const std::string name_;
    const Wake wake_;
    std::atomic<bool> stopping_{false};
    SteadyMark liveness_;
    std::thread thread_;
};
