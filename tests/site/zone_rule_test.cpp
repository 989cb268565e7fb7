// The zones' enter and leave rule with an injected clock: tracks (in, out, across, along the
// boundary within the margin, absent) and the events they give; the replay queue's bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site_plan.h"
#include "zone_replay_queue.h"
#include "zone_rule.h"

namespace {

// Wall time of a track's zero. The tests give the tracker step time and wall time separately, so
// an event whose ts came from the step clock would be too small by this amount and fail the check
// in run().
constexpr int64_t kWallBase = 1'780'000'000'000;

// Goes through the site file parser, so the zones come out in file order: dock, a 10 m square, is
// index 0 and bay, a circle around (20, 5), is index 1. Assertions such as tagsIn(0) rely on that
// order.
SitePlan square_site(int64_t dwell_ms) {
    const std::string text =
        R"({"frame":{"metres_per_unit":1},"zones":[{"id":"dock","polygon_m":[[0,0],[10,0],)"
        R"([10,10],[0,10]]},{"id":"bay","circle_m":{"center":[20,5],"radius":2}}],)"
        R"("hysteresis":{"margin_m":0.3,"dwell_ms":)" +
        std::to_string(dwell_ms) + "}}";
    SiteFileCheck check = parseSiteFile(text, "t");
    EXPECT_TRUE(check.site);
    return std::move(*check.site);
}

// One step of a track: a report at `at_ms` (or the tag turning absent then).
struct Step {
    int64_t at_ms;
    double x;
    double y;
    // When true, run() calls tracker.absent() and leaves x and y unused.
    bool absent = false;
};

// An event as the test states it: when, which zone, what.
struct Expected {
    int64_t at_ms;
    std::string zone;
    std::string event;  // "enter" or "leave"
    std::string reason;
    // -1 stands for an enter event. run() puts -1 there itself without looking at the tracker's
    // value, so the comparison covers the time inside for leaves alone.
    int64_t inside_ms = -1;

    bool operator==(const Expected&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Expected.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{" << e.at_ms << " " << e.zone << " " << e.event << " " << e.reason << " "
        << e.inside_ms << "}";
}

// Plays one track as tag 3 through a fresh tracker and returns the events in the order given.
// Steps must be in time order, as nothing here sorts them.
std::vector<Expected> run(const std::vector<Step>& track, int64_t dwell_ms = 1000) {
    ZoneTracker tracker(square_site(dwell_ms));
    std::vector<ZoneEvent> events;
    std::vector<Expected> seen;
    uint64_t seq = 0;
    for (const Step& step : track) {
        // The tracker appends to the vector. Emptying it before each step leaves just this step's
        // events, which is what lets their ts be checked against the step's own time.
        events.clear();
        if (step.absent) {
            tracker.absent(3, step.at_ms, kWallBase + step.at_ms, events);
        } else {
            tracker.report(3, {step.x, step.y}, step.at_ms, kWallBase + step.at_ms, events);
        }
        for (const ZoneEvent& e : events) {
            // Numbers must run 1, 2, 3 without a gap across the whole track, not restart at each
            // step.
            EXPECT_EQ(e.seq, ++seq);
            EXPECT_EQ(e.tag, 3);
            EXPECT_EQ(e.ts, kWallBase + step.at_ms);
            seen.push_back({step.at_ms, tracker.site().zones[e.zone].id,
                            e.enter ? "enter" : "leave", e.reason, e.enter ? -1 : e.inside_ms});
        }
    }
    return seen;
}

// Reports every `every` ms from `from` to `to` (inclusive) at x(t), y fixed.
std::vector<Step> line(int64_t from, int64_t to, int64_t every, double x0, double x1, double y) {
    std::vector<Step> steps;
    for (int64_t t = from; t <= to; t += every) {
        // A line of one report has from == to, which would divide by zero, so its share is 0 and
        // the report sits at x0. line(200, 200, 100, -1, -1, 5) gives one step at 200 ms.
        const double share = to == from ? 0 : static_cast<double>(t - from) / (to - from);
        steps.push_back({t, x0 + (x1 - x0) * share, y});
    }
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ZoneRule, TracksGiveTheirEvents) {
    struct Case {
        const char* what;
        std::vector<Step> track;
        std::vector<Expected> events;
    };
    // Dwell runs from the first report on the new side: inside from 0 enters at 1000, outside from
    // 2100 leaves at 3100. The time inside ends at the first outside report, so that leave carries
    // 2100 and not 3100. For an absent tag it ends at the last report inside: 2000, although the
    // leave comes at 7000. When two zones change on one report, the leave is expected before the
    // enter.
    const std::vector<Case> cases{
        {"stays outside", line(0, 5000, 100, -5, -5, 5), {}},
        {"inside long enough", line(0, 3000, 100, 5, 5, 5), {{1000, "dock", "enter", "dwell"}}},
        {"inside too briefly", line(0, 900, 100, 5, 5, 5) + line(1000, 3000, 100, -5, -5, 5), {}},
        {"in, then out for good",
         line(0, 2000, 100, 5, 5, 5) + line(2100, 5000, 100, -5, -5, 5),
         {{1000, "dock", "enter", "dwell"}, {3100, "dock", "leave", "dwell", 2100}}},
        {"out within the margin stays in",
         line(0, 2000, 100, 5, 5, 5) + line(2100, 9000, 100, -0.29, -0.29, 5),
         {{1000, "dock", "enter", "dwell"}}},
        {"a dip outside shorter than the dwell stays in",
         line(0, 2000, 100, 5, 5, 5) + line(2100, 2900, 100, -5, -5, 5) +
             line(3000, 6000, 100, 5, 5, 5),
         {{1000, "dock", "enter", "dwell"}}},
        {"absent leaves at once",
         line(0, 2000, 100, 5, 5, 5) + std::vector<Step>{{7000, 0, 0, true}},
         {{1000, "dock", "enter", "dwell"}, {7000, "dock", "leave", "absent", 2000}}},
        {"absent while outside gives nothing",
         line(0, 2000, 100, -5, -5, 5) + std::vector<Step>{{7000, 0, 0, true}},
         {}},
        {"from one zone to the other",
         line(0, 2000, 100, 5, 5, 5) + line(2100, 5000, 100, 20, 20, 5),
         {{1000, "dock", "enter", "dwell"},
          {3100, "dock", "leave", "dwell", 2100},
          {3100, "bay", "enter", "dwell"}}},
    };
    for (const Case& c : cases) {
        // Also labels failures of the checks inside run(), which could not otherwise be matched to
        // a case.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.track), c.events);
    }
}

TEST(ZoneRule, JitterWithinTheMarginOnTheBoundaryGivesNoEventsAfterTheEntry) {
    // Around x = 0 by up to 0.27 m (0.9 of the margin), every 50 ms for 60 s.
    std::vector<Step> track = line(0, 1500, 100, 5, 5, 5);
    for (int64_t t = 1600; t <= 61600; t += 50) {
        // t / 50 is even at 1600, giving 0.27 inside, and odd at 1650, giving 0.27 outside, so the
        // side changes on each report.
        track.push_back({t, (t / 50 % 2 == 0 ? 0.27 : -0.27), 5});
    }
    EXPECT_EQ(run(track), (std::vector<Expected>{{1000, "dock", "enter", "dwell"}}));
}

TEST(ZoneRule, CrossingsCountExactly) {
    // In for 2 s, out 1 m beyond for 2 s, 100 times.
    std::vector<Step> track;
    for (int i = 0; i < 100; ++i) {
        const int64_t t = int64_t{i} * 4000;
        // Each round enters at t + 1000 and leaves at t + 3000. Both phases span 1900 ms, longer
        // than the dwell, so 100 rounds give 200 events, enters at the even indexes.
        track = track + line(t, t + 1900, 100, 5, 5, 5) + line(t + 2000, t + 3900, 100, -1, -1, 5);
    }
    const std::vector<Expected> events = run(track);
    ASSERT_EQ(events.size(), 200u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, i % 2 == 0 ? "enter" : "leave");
    }
}

TEST(ZoneRule, ZeroDwellDecidesOnTheReport) {
    EXPECT_EQ(run(line(0, 100, 100, 5, 5, 5) + line(200, 200, 100, -1, -1, 5), 0),
              (std::vector<Expected>{{0, "dock", "enter", "dwell"},
                                     {200, "dock", "leave", "dwell", 200}}));
}

TEST(ZoneRule, OccupancyStopAndPayloads) {
    ZoneTracker tracker(square_site(0));
    std::vector<ZoneEvent> events;
    // Tag 7 enters before tag 3, so events hold them in that order while tagsIn() lists them
    // ascending. The repeated report of tag 3 adds nothing.
    tracker.report(7, {5, 5}, 0, kWallBase, events);
    tracker.report(3, {5, 6}, 0, kWallBase, events);
    tracker.report(3, {5, 6}, 0, kWallBase, events);
    tracker.report(25, {5, 6}, 0, kWallBase, events);  // no such tag
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(tracker.tagsIn(0), (std::vector<int>{3, 7}));
    EXPECT_EQ(zoneStatePayload("dock", tracker.tagsIn(0), kWallBase),
              R"({"id":"dock","tags":[3,7],"ts":1780000000000})");
    // The fields begin with a comma because they are a fragment to go inside an object that
    // already has members.
    EXPECT_EQ(siteStreamFields({5, 6}, tracker.zonesOf(3)),
              R"(,"xm":5.000,"ym":6.000,"zones":["dock"])");
    EXPECT_EQ(zoneEventPayload(events[0]),
              R"({"event":"enter","reason":"dwell","seq":1,"tag":7,"ts":1780000000000})");
    events.clear();
    // Leaves come in tag order, 3 then 7, and the numbering carries on from the two enters, hence
    // seq 3 and 4 below.
    tracker.leaveAll("stop", 1500, kWallBase + 1500, events);
    ASSERT_EQ(events.size(), 2u);
    events[1].replayed = true;
    EXPECT_EQ(zoneEventPayload(events[1]),
              R"({"event":"leave","reason":"stop","seq":4,"tag":7,"ts":1780000001500,)"
              R"("inside_ms":1500,"replayed":true})");
    events[0].synced = false;  // decided while the system clock was not synchronised
    EXPECT_EQ(zoneEventPayload(events[0]),
              R"({"event":"leave","reason":"stop","seq":3,"tag":3,"ts":1780000001500,)"
              R"("inside_ms":1500,"synced":false})");
    EXPECT_TRUE(tracker.tagsIn(0).empty());
    EXPECT_EQ(siteStreamFields({-0.3, 1.2345}, tracker.zonesOf(3)),
              R"(,"xm":-0.300,"ym":1.235,"zones":[])");
}

TEST(ZoneReplayQueue, KeepsTheNewestInOrderAndCountsWhatItDrops) {
    ZoneReplayQueue queue(3);
    std::vector<bool> dropped;
    for (uint64_t seq = 1; seq <= 5; ++seq) {
        ZoneEvent event;
        event.seq = seq;
        // push() returns true when it had to drop an older event. With room for three, the fourth
        // push drops seq 1 and the fifth drops seq 2, leaving 3, 4 and 5.
        dropped.push_back(queue.push(event));
    }
    EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, true, true}));
    EXPECT_EQ(queue.held(), 3u);
    EXPECT_EQ(queue.droppedSinceTake(), 2u);
    const std::vector<ZoneEvent> events = queue.take();
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].seq, i + 3);
        EXPECT_TRUE(events[i].replayed);
    }
    EXPECT_EQ(queue.held(), 0u);
    // take() resets this count, while dropped() keeps the total.
    EXPECT_EQ(queue.droppedSinceTake(), 0u);
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_EQ(ZoneReplayQueue().push(ZoneEvent{}), false);  // 10,000 by default
}

}  // namespace
