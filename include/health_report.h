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
#include <utility>
#include <vector>

#include "gateway_counters.h"
#include "serial_link.h"
#include "tag_link.h"

// The system clock as the gateway sees it (ClockTrust).
struct HealthClock {
    bool synced = true;
    std::string source;  // "adjtimex", or "assumed" when the check is off
    uint64_t steps = 0;  // steps of the clock seen since the start
};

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
    // With a site: the zone events kept for the reconnection (what a restart would lose now)
    // and those an outage has dropped since the start.
    struct ZoneReplay {
        uint64_t held = 0;
        uint64_t dropped = 0;
    };
    std::optional<ZoneReplay> zone_replay;
    // Set: the message carries "clock", "clock_steps" and, while the clock is not
    // synchronised, "synced":false.
    std::optional<HealthClock> clock;
    // Set (the stream on): "links" with the figures of every tag that has reported.
    std::optional<std::vector<std::pair<int, TagLinkFigures>>> links;
    // Set (the filter on): "filter":{"rejected":{"<tag>":N}} for the tags with a rejected jump.
    std::optional<std::vector<std::pair<int, uint64_t>>> filter_rejected;
};

// The version this program was built as ("1.1.0").
std::string_view runningVersion();

// "positioning/<device id>/health"
std::string healthTopic(const std::string& device_id);

// The message: {"version":...,"ts":...,"uptime_s":...,"broker":{...},"serial":{...},
// "requests":{...},"tags":{...},"bindings":...,"rss_kb":...}, then with the clock's facts
// "clock":{"synced":...,"source":...},"clock_steps":... and "synced":false while unsynchronised.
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
    // Also hands the facts of every message to `observe` (the metrics file), before they are
    // published; called whether or not there is a client to publish through.
    using Observe = std::function<void(const HealthFacts& facts)>;
    void setObserve(Observe observe);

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
    Observe observe_;
    std::optional<Clock::time_point> last_;
};
