/*
 * Decides which tags are in which zones and renders the results as JSON. Each report runs through
 * stepZoneMembership once per nearby or undecided zone, and a change appends a numbered event to
 * the caller's vector. Silence and shutdown end stays through the same leave() as the dwell rule,
 * so these events share one sequence. Nothing here locks, and the times come from the caller:
 * now_ms measures durations, wall_ms only stamps events.
 */
#include "zone_rule.h"

#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

// A change counts only after the tag has kept to it for dwell_ms; one report to the contrary
// starts the wait over. With a dwell of 2000, inside at 1000 starts the wait, 2500 is too early
// and 3000 enters. A dwell of 0 changes on the first report.
ZoneStep stepZoneMembership(ZoneMembership& m, bool inside, bool beyond, int64_t now_ms,
                            int64_t dwell_ms) {
    const bool toward_change = m.in ? beyond : inside;
    if (!toward_change) {
        m.pending = false;
        return ZoneStep::none;
    }
    if (!m.pending) {
        m.pending = true;
        m.pending_since = now_ms;
    }
    if (now_ms - m.pending_since < dwell_ms) {
        return ZoneStep::none;
    }
    m.pending = false;
    if (m.in) {
        m.in = false;
        return ZoneStep::leave;
    }
    m.in = true;
    // The stay is counted from the first report inside, not from the end of the dwell: 1000 in the
    // example above.
    m.entered_at = m.pending_since;
    return ZoneStep::enter;
}

std::string zoneEventPayload(const ZoneEvent& event) {
    nlohmann::ordered_json message{{"event", event.enter ? "enter" : "leave"},
                                   {"reason", event.reason},
                                   {"seq", event.seq},
                                   {"tag", event.tag},
                                   {"ts", event.ts}};
    if (!event.enter) {
        message["inside_ms"] = std::max<int64_t>(event.inside_ms, 0);
    }
    if (event.replayed) {
        message["replayed"] = true;
    }
    if (!event.synced) {
        message["synced"] = false;
    }
    return message.dump();
}

std::string zoneStatePayload(const std::string& zone_id, const std::vector<int>& tags, int64_t ts) {
    const nlohmann::ordered_json message{{"id", zone_id}, {"tags", tags}, {"ts", ts}};
    return message.dump();
}

// Begins with a comma because the text is meant to follow other fields of an open JSON object.
// With no zones the list is written as [].
std::string siteStreamFields(SitePoint metres, const std::vector<const SiteZone*>& zones) {
    // Zone ids are letters, digits, '-' and '_': nothing in them needs escaping.
    std::string fields =
        ",\"xm\":" + metresText(metres.x) + ",\"ym\":" + metresText(metres.y) + ",\"zones\":[";
    for (std::size_t i = 0; i < zones.size(); ++i) {
        fields += (i == 0 ? "\"" : ",\"") + zones[i]->id + "\"";
    }
    fields += "]";
    return fields;
}

ZoneTracker::ZoneTracker(SitePlan site) : site_(std::move(site)), by_id_(site_.zones.size()) {
    // by_id_ holds zone indexes sorted by id, while site_.zones keeps the plan's order that events
    // refer to. Zones c, a, b give 1, 2, 0.
    std::iota(by_id_.begin(), by_id_.end(), std::size_t{0});
    std::sort(by_id_.begin(), by_id_.end(), [this](std::size_t a, std::size_t b) {
        return site_.zones[a].id < site_.zones[b].id;
    });
    for (Tag& tag : tags_) {
        tag.zones.resize(site_.zones.size());
    }
}

// Memberships are dropped without any leave event, so leaveAll has to come first if the stays are
// to be reported. Only the sequence number carries over, so that numbering goes on across plans.
void ZoneTracker::replaceSite(SitePlan site) {
    const uint64_t seq = seq_;
    *this = ZoneTracker(std::move(site));
    seq_ = seq;
}

// The caller vouches for tag and zone, which index unchecked. After a dwell m.in is already false,
// but entered_at is still that of the stay: entered at 1000 and beyond since 9000 gives inside_ms
// 8000.
void ZoneTracker::leave(int tag, std::size_t zone, const std::string& reason, int64_t inside_until,
                        int64_t wall_ms, std::vector<ZoneEvent>& out) {
    ZoneMembership& m = tags_[static_cast<std::size_t>(tag)].zones[zone];
    ZoneEvent event;
    event.zone = zone;
    event.reason = reason;
    event.seq = ++seq_;
    event.tag = tag;
    event.ts = wall_ms;
    event.inside_ms = inside_until - m.entered_at;
    m.in = false;
    m.pending = false;
    out.push_back(std::move(event));
}

void ZoneTracker::report(int tag, SitePoint metres, int64_t now_ms, int64_t wall_ms,
                         std::vector<ZoneEvent>& out) {
    if (tag < kFirstTag || tag > kLastTag) {
        return;
    }
    Tag& slot = tags_[static_cast<std::size_t>(tag)];
    slot.reported = true;
    slot.metres = metres;
    slot.last_report_ms = now_ms;
    const double margin = site_.hysteresis.margin_m;
    const int64_t dwell = site_.hysteresis.dwell_ms;
    const std::size_t count = site_.zones.size();
    const SiteZone* const zones = site_.zones.data();
    ZoneMembership* const memberships = slot.zones.data();
    for (std::size_t z = 0; z < count; ++z) {
        ZoneMembership& m = memberships[z];
        const SiteZone& zone = zones[z];
        // The common case, a tag out of a zone and far from it, costs a few comparisons.
        if (!m.in && !m.pending &&
            (metres.x < zone.low.x || metres.x > zone.high.x || metres.y < zone.low.y ||
             metres.y > zone.high.y)) {
            // A pending tag is not skipped even when outside the box: the rule must see that
            // report to cancel the wait.
            continue;
        }
        // Only what the rule asks for is computed: inside for a tag out, beyond for a tag in.
        const bool inside = !m.in && zoneContains(zone, metres);
        // Between the zone's edge and the margin a tag that is in stays in, and a leave already
        // waiting is cancelled, so jitter at the edge causes no events.
        const bool beyond = m.in && zoneFartherThan(zone, metres, margin);
        const ZoneStep step = stepZoneMembership(m, inside, beyond, now_ms, dwell);
        if (step == ZoneStep::enter) {
            ZoneEvent event;
            event.zone = z;
            event.enter = true;
            event.reason = "dwell";
            event.seq = ++seq_;
            event.tag = tag;
            event.ts = wall_ms;
            out.push_back(std::move(event));
        } else if (step == ZoneStep::leave) {
            // Inside until it went beyond the margin for good.
            leave(tag, z, "dwell", m.pending_since, wall_ms, out);
        }
    }
}

void ZoneTracker::absent(int tag, int64_t /*now_ms*/, int64_t wall_ms,
                         std::vector<ZoneEvent>& out) {
    if (tag < kFirstTag || tag > kLastTag) {
        return;
    }
    Tag& slot = tags_[static_cast<std::size_t>(tag)];
    for (std::size_t z = 0; z < slot.zones.size(); ++z) {
        // Cleared for zones the tag is not in as well. Otherwise a wait begun before the silence
        // would count all of it, and the first report back could enter at once.
        slot.zones[z].pending = false;
        if (slot.zones[z].in) {
            // Inside until its last report, not through the silence that made it absent.
            leave(tag, z, "absent", slot.last_report_ms, wall_ms, out);
        }
    }
}

void ZoneTracker::leaveAll(const std::string& reason, int64_t now_ms, int64_t wall_ms,
                           std::vector<ZoneEvent>& out) {
    for (int tag = kFirstTag; tag <= kLastTag; ++tag) {
        Tag& slot = tags_[static_cast<std::size_t>(tag)];
        for (std::size_t z = 0; z < slot.zones.size(); ++z) {
            slot.zones[z].pending = false;
            if (slot.zones[z].in) {
                leave(tag, z, reason, now_ms, wall_ms, out);
            }
        }
    }
}

std::vector<int> ZoneTracker::tagsIn(std::size_t zone) const {
    std::vector<int> tags;
    for (int tag = kFirstTag; tag <= kLastTag; ++tag) {
        if (tags_[static_cast<std::size_t>(tag)].zones[zone].in) {
            tags.push_back(tag);
        }
    }
    return tags;
}

// The pointers lead into site_ and are good only until replaceSite. A tag out of range gives an
// empty list.
std::vector<const SiteZone*> ZoneTracker::zonesOf(int tag) const {
    std::vector<const SiteZone*> zones;
    if (tag < kFirstTag || tag > kLastTag) {
        return zones;
    }
    const Tag& slot = tags_[static_cast<std::size_t>(tag)];
    for (const std::size_t z : by_id_) {
        if (slot.zones[z].in) {
            zones.push_back(&site_.zones[z]);
        }
    }
    return zones;
}

// On false `metres` is left untouched. Going absent does not clear the position, so it can be
// older than the tag's last stay.
bool ZoneTracker::lastPosition(int tag, SitePoint& metres) const {
    if (tag < kFirstTag || tag > kLastTag || !tags_[static_cast<std::size_t>(tag)].reported) {
        return false;
    }
    metres = tags_[static_cast<std::size_t>(tag)].metres;
    return true;
}
