#pragma once

// The gateway's health message: one compact JSON object with its version, the clocks and the
// counters, retained on positioning/<device id>/health so that an operator sees the state of
// every gateway of a fleet on the broker, and how old that view is (ts). Built by a pure function
// from the facts gathered at one instant; the reporter publishes it at an interval and at each
// connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gateway_counters.h"
#include "serial_link.h"

struct HealthFacts {
    std::string version;
    int64_t wall_ms = 0;  // wall clock, milliseconds since the Unix epoch
    std::chrono::milliseconds uptime{};
    std::optional<std::chrono::milliseconds> connected_for;  // empty: not connected
    SerialStatus serial = SerialStatus::opening;
    std::optional<std::chrono::milliseconds> last_report_age;  // empty: no report yet
    int tags_seen = 0;
    int tags_present = 0;
    uint64_t rss_kb = 0;
    GatewayCounts counts;
};

// The version this program was built as ("1.1.0").
std::string_view runningVersion();

// "positioning/<device id>/health"
std::string healthTopic(const std::string& device_id);

// The message: {"version":...,"ts":...,"uptime_s":...,"broker":{...},"serial":{...},
// "requests":{...},"tags":{...},"bindings":...,"rss_kb":...}.
std::string healthPayload(const HealthFacts& facts);

// The counters in a few words for the service manager's status line.
std::string healthSummary(const GatewayCounts& counts);

// The resident memory of this process in kB (VmRSS), 0 when it cannot be read.
uint64_t residentKilobytes();

// Publishes the health message every `interval` (never when it is zero) and on demand, from the
// main loop's tick and from the thread that saw a new connection.
class HealthReporter {
  public:
    using Clock = std::chrono::steady_clock;
    using Gather = std::function<HealthFacts(Clock::time_point now)>;
    using Publish = std::function<void(const std::string& payload)>;

    HealthReporter(std::chrono::milliseconds interval, Gather gather);

    bool enabled() const { return interval_.count() > 0; }

    // Replaces the publish function (the client changes at start-up).
    void setPublish(Publish publish);

    // Another interval, from the next tick on (a reload); on and off stay as they were: an
    // interval of 0, or one for a reporter made with 0, changes nothing.
    void setInterval(std::chrono::milliseconds interval);

    // Publishes when the interval has passed since the last message.
    void tick(Clock::time_point now);
    // Publishes now (a new connection: the retained message may be a stale node's).
    void publishNow(Clock::time_point now);

  private:
    void publishLocked(Clock::time_point now);

    std::chrono::milliseconds
        interval_;  // changed by setInterval() under mutex_, never to or from 0
    Gather gather_;
    std::mutex mutex_;
    Publish publish_;
    std::optional<Clock::time_point> last_;
};
