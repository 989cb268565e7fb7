#pragma once

// The zones' own thread. The serial listener hands each stored report over (the frame into
// metres and the zone rule, a few hundred instructions, and a wake-up only when an event was
// decided); this thread publishes the events (QoS 1, not retained) and each changed zone's
// state (retained), turns silent tags absent, and keeps the events of an outage in order for
// the reconnection, which publishes the site, every zone's state and then those events.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "named_thread.h"
#include "site_plan.h"
#include "zone_replay_queue.h"
#include "zone_rule.h"

class ZonePublisher {
  public:
    using Clock = std::chrono::steady_clock;

    struct Broker {
        std::function<bool()> connected;
        // Hands one message over without waiting.
        std::function<void(const std::string& topic, const std::string& payload, int qos,
                           bool retained)>
            publish;
    };

    // `topic_prefix` is "positioning/<device id>/"; a tag silent for `absent_after` leaves its
    // zones.
    ZonePublisher(SitePlan site, std::string topic_prefix, std::chrono::milliseconds absent_after,
                  Broker broker, std::size_t replay_capacity = ZoneReplayQueue::kCapacity);
    // stop()
    ~ZonePublisher();

    ZonePublisher(const ZonePublisher&) = delete;
    ZonePublisher& operator=(const ZonePublisher&) = delete;

    // A stored report, on the serial listener's thread: taken at this instant. Returns the
    // report in metres, for the stream's filter to take instead of mapping it again.
    SitePoint report(unsigned tag, uint16_t x, uint16_t y);
    // The same with the instants given (the benches and tests drive it so).
    SitePoint reportAt(unsigned tag, uint16_t x, uint16_t y, Clock::time_point now,
                       int64_t wall_ms);

    // A connection (the first or a new one): the site, every zone's state, then the events kept
    // through the outage, on this thread.
    void connected();

    // Every tag leaves its zones (reason "stop"), published while connected; then the thread
    // ends. Returns once the messages have been handed over.
    void stop();

    // Another site plan from now on (a reload), on the publisher's thread: every tag leaves
    // the old plan's zones as at a stop (reason "stop"), then the new site and every zone's
    // state go out as at a connection. Events of the old plan still held for an outage are
    // dropped: their zones are no longer the site's.
    void replaceSite(SitePlan site);

    // The stream message's site fields of a tag at raw (x, y): metres and the zones it is in.
    std::string streamFields(int tag, uint16_t x, uint16_t y) const;

    std::string siteTopic() const { return topic_prefix_ + "site"; }
    std::string zoneTopic(const std::string& zone_id) const;

    struct ReplayHeld {
        std::size_t held = 0;
        uint64_t dropped = 0;
    };
    // What a restart would lose now, and what an outage has cost since the start.
    ReplayHeld replayHeld() const;

    // Since when a publishing pass has been under way, if one is (its liveness).
    std::optional<Clock::time_point> busySince() const { return thread_.liveness().get(); }

    // Whether the system clock is synchronised when an event is decided: an event decided
    // while it is not carries "synced":false. Set before the first report.
    void setClockSynced(std::function<bool()> synced) { clock_synced_ = std::move(synced); }

  private:
    void run();
    // The events from `from` on, decided now: marked while the clock is not synchronised.
    void mark_unsynced(std::vector<ZoneEvent>& events, std::size_t from) const;
    void publishPass(std::vector<ZoneEvent>& events, std::vector<bool>& changed, bool connection,
                     std::unique_lock<std::mutex>& lock);
    std::optional<Clock::time_point> turnSilentAbsent(Clock::time_point now,
                                                      std::vector<ZoneEvent>& out);

    const std::string topic_prefix_;
    const std::chrono::milliseconds absent_after_;
    const Broker broker_;
    AffineFrame frame_;  // the plan's, under mutex_
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    ZoneTracker tracker_;
    ZoneReplayQueue replay_;
    std::vector<ZoneEvent> pending_;                             // decided, not yet handled
    std::vector<std::optional<Clock::time_point>> last_report_;  // per tag, while present
    bool woken_ = false;
    bool connected_again_ = false;
    bool stopping_ = false;
    std::optional<SitePlan> next_site_;   // a plan to take over, from replaceSite
    bool dropping_ = false;               // the outage's first drop was told
    std::function<bool()> clock_synced_;  // none: the clock counts as synchronised
    // Its liveness mark: since when a publishing pass has been under way.
    NamedThread thread_{"zone-publish", [this] {
                            std::lock_guard<std::mutex> lock(mutex_);
                            wake_.notify_one();
                        }};
};
