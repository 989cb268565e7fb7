#pragma once

// The gateway's side of systemd's notify protocol (sd_notify): readiness, a one-line status, the
// start of the stop, and the watchdog's pings. Without NOTIFY_SOCKET (a gateway run by hand)
// every call does nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace service_notify {

void ready();
void status(const std::string& line);
void stopping();
void watchdog();

// The interval within which systemd wants a ping (WATCHDOG_USEC), when it watches at all.
std::optional<std::chrono::microseconds> watchdogInterval();

}  // namespace service_notify

// What the thread watch found.
enum class WatchProblem {
    none,
    stalled,  // a thread has shown no progress for longer than the interval
};

struct WatchFinding {
    WatchProblem problem = WatchProblem::none;
    std::string thread;  // stalled: its name
};

// The finding's line, with the interval in whole seconds; empty for none.
std::string describe(const WatchFinding& finding, std::chrono::seconds interval);

// Whether every thread the gateway owns has shown progress lately: the watchdog is pinged only
// then, so that a thread that hangs (a deadlock, a blocked write) gets the service restarted.
class ThreadWatch {
  public:
    using Clock = std::chrono::steady_clock;
    // Since when the thread has shown no progress: the last pass of a loop that passes often (at
    // most a second apart), or the start of the piece of work under way for a thread that waits
    // for work. Empty when there is nothing to wait for (idle, or not running).
    using QuietSince = std::function<std::optional<Clock::time_point>()>;

    void watch(std::string name, QuietSince quiet_since);

    // The first thread quiet for longer than `interval`, if one is.
    WatchFinding stalled(Clock::time_point now, Clock::duration interval) const;

  private:
    struct Watched {
        std::string name;
        QuietSince quiet_since;
    };
    std::vector<Watched> watched_;
};

// What the main loop tells systemd on each pass: READY=1 once the gateway serves, STATUS= when
// the summary changes, WATCHDOG=1 at half the watchdog's interval while no watched thread has
// stalled (and one line when one has).
class ServiceSupervisor {
  public:
    using Clock = std::chrono::steady_clock;

    ServiceSupervisor(ThreadWatch watch, std::function<bool()> serving,
                      std::function<std::string()> summary);

    void tick(Clock::time_point now);

  private:
    ThreadWatch watch_;
    std::function<bool()> serving_;
    std::function<std::string()> summary_;
    std::optional<std::chrono::microseconds> interval_;
    bool ready_ = false;
    std::string last_status_;
    std::optional<Clock::time_point> last_ping_;
    std::optional<std::string> stalled_;  // the thread whose stall was said last
};
