#pragma once

// The zones' enter and leave rule, without a clock of its own: a tag enters a zone once it has
// been inside for the dwell time; it leaves once it has been farther than the margin outside for
// the dwell time, so that a tag standing on a boundary, jittering by less than the margin, gives
// no events at all. A tag that turns absent leaves its zones at once, with that reason. The
// caller feeds reports in metres with the instants they were taken (steady and wall clock, in
// milliseconds) and gets the events, numbered.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "site_plan.h"

// One tag in one zone.
struct ZoneMembership {
    bool in = false;
    bool pending = false;       // inside (or beyond the margin, when in) since pending_since
    int64_t pending_since = 0;  // steady clock, ms
    int64_t entered_at = 0;     // steady clock, ms: since when the tag has really been inside
};

enum class ZoneStep { none, enter, leave };

// The rule's one step for a report: `inside` the zone, `beyond` farther than the margin outside.
ZoneStep stepZoneMembership(ZoneMembership& membership, bool inside, bool beyond, int64_t now_ms,
                            int64_t dwell_ms);

struct ZoneEvent {
    std::size_t zone = 0;  // index into the site's zones
    bool enter = false;
    std::string reason;  // "dwell", "absent" or "stop"
    uint64_t seq = 0;    // the gateway's zone events, from 1
    int tag = 0;
    int64_t ts = 0;          // wall clock of the report that decided it, ms since the epoch
    int64_t inside_ms = -1;  // a leave: how long the tag was inside
    bool replayed = false;   // published after an outage
    bool synced = true;      // the system clock was synchronised when it was decided

    bool operator==(const ZoneEvent&) const = default;
};

// {"event":"enter","reason":"dwell","seq":1,"tag":3,"ts":T} (+ "inside_ms", "replayed", and
// "synced":false while the clock was not synchronised)
std::string zoneEventPayload(const ZoneEvent& event);

// {"id":"dock","tags":[3,7],"ts":T}
std::string zoneStatePayload(const std::string& zone_id, const std::vector<int>& tags, int64_t ts);

// The stream message's site fields, to go before its closing brace:
// ,"xm":1.250,"ym":-0.300,"zones":["bay-2","dock"]
std::string siteStreamFields(SitePoint metres, const std::vector<const SiteZone*>& zones);

class ZoneTracker {
  public:
    static constexpr int kFirstTag = 1;
    static constexpr int kLastTag = 20;

    explicit ZoneTracker(SitePlan site);

    const SitePlan& site() const { return site_; }

    // A report of `tag` (others are ignored), already in metres; appends the events it decides.
    void report(int tag, SitePoint metres, int64_t now_ms, int64_t wall_ms,
                std::vector<ZoneEvent>& out);
    // The tag turned absent (no report for the absence time): it leaves every zone it is in.
    void absent(int tag, int64_t now_ms, int64_t wall_ms, std::vector<ZoneEvent>& out);
    // Every tag leaves every zone (an orderly stop).
    void leaveAll(const std::string& reason, int64_t now_ms, int64_t wall_ms,
                  std::vector<ZoneEvent>& out);

    // Another site plan from now on (a reload): every tag starts outside its zones, as after
    // the start; the events' sequence goes on. Call after leaveAll.
    void replaceSite(SitePlan site);

    // The tags in a zone, ascending.
    std::vector<int> tagsIn(std::size_t zone) const;
    // The zones a tag is in, by id.
    std::vector<const SiteZone*> zonesOf(int tag) const;
    // The last report's position of a tag in metres, and whether it has reported.
    bool lastPosition(int tag, SitePoint& metres) const;

  private:
    struct Tag {
        bool reported = false;
        SitePoint metres;
        int64_t last_report_ms = 0;
        std::vector<ZoneMembership> zones;
    };

    void leave(int tag, std::size_t zone, const std::string& reason, int64_t inside_until,
               int64_t wall_ms, std::vector<ZoneEvent>& out);

    SitePlan site_;
    std::vector<std::size_t> by_id_;  // zone indices in the order of their ids
    uint64_t seq_ = 0;
    std::array<Tag, kLastTag + 1> tags_{};  // slot 0 unused
};
