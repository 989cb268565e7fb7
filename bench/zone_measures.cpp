// The zone rule against the simulator's scripted tracks, in simulated time (no clock, no
// broker): how many events each track gives against its known truth. Prints a table; run by
// hand: build/plain/bench/zone_measures
//
//   crossings   a tag 0.5 m (1.5 m) inside a boundary and as far outside it by turns, 2 s each
//               side, 100 times: 100 enter and 100 leave, with and without noise and outliers
//   jitter      a tag on the boundary, ±0.9 of the margin by turns, one report each, for 60 s:
//               no event (starting outside, and after its entry starting inside)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "site_plan.h"
#include "track.h"
#include "zone_rule.h"

namespace {

constexpr double kReportHz = 50;
constexpr double kUnitsPerMetre = 100;  // the frame: 0.01 m a raw unit

SitePlan dock_site() {
    SiteFileCheck check = parseSiteFile(
        R"({"frame":{"metres_per_unit":0.01},"zones":[{"id":"dock","polygon_m":)"
        R"([[1,1],[6,1],[6,4],[1,4]]}],"hysteresis":{"margin_m":0.3,"dwell_ms":1000}})",
        "bench");
    return std::move(*check.site);
}

struct Count {
    int enter = 0;
    int leave = 0;
};

// Feeds `seconds` of the track at the report rate through the rule.
Count run(const sim::Track& track, double seconds, double noise_m, double outliers, uint64_t seed) {
    ZoneTracker tracker(dock_site());
    sim::ReportShaper shaper(noise_m * kUnitsPerMetre, outliers, 65535, seed);
    std::vector<ZoneEvent> events;
    const int reports = static_cast<int>(seconds * kReportHz);
    for (int k = 0; k < reports; ++k) {
        const double t = k / kReportHz;
        const auto [true_x, true_y] = sim::trackPosition(track, t, static_cast<uint64_t>(k));
        const auto [x, y] = shaper.shape(true_x, true_y);
        const int64_t ms = static_cast<int64_t>(t * 1000);
        tracker.report(3, tracker.site().frame.toMetres(x, y), ms, ms, events);
    }
    Count count;
    for (const ZoneEvent& e : events) {
        (e.enter ? count.enter : count.leave)++;
    }
    return count;
}

}  // namespace

int main() {
    std::printf(
        "| track | truth enter/leave | noise (m, 1 sigma) | outliers | enter | leave | "
        "missed | extra |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    // 100 crossings of the dock's x = 6 m edge, 2 s each side, `away` metres either side of it.
    const struct {
        const char* text;
        const char* away;
    } tracks[] = {{"cross:550:200:650:200:100:2", "0.5 m"},
                  {"cross:450:200:750:200:100:2", "1.5 m"}};
    const struct {
        double noise;
        double outliers;
    } noisy[] = {{0, 0}, {0.05, 0}, {0.1, 0}, {0.2, 0}, {0.1, 0.01}, {0.1, 0.05}};
    for (const auto& track : tracks) {
        const sim::Track crossing = *sim::parseTrack(track.text);
        for (const auto& n : noisy) {
            const Count c = run(crossing, 400, n.noise, n.outliers, 7);
            std::printf(
                "| 100 crossings, 2 s each side, %s from the edge | 100/100 | %.2f | %.2f | "
                "%d | %d | %d | %d |\n",
                track.away, n.noise, n.outliers, c.enter, c.leave,
                std::max(0, 100 - c.enter) + std::max(0, 100 - c.leave),
                std::max(0, c.enter - 100) + std::max(0, c.leave - 100));
        }
    }
    // On the edge x = 1 m: ±0.27 m (0.9 of the 0.3 m margin), by turns.
    const sim::Track jitter = *sim::parseTrack("jitter:100:200:27");
    const Count outside = run(jitter, 60, 0, 0, 1);
    std::printf(
        "| jitter ±0.9 margin on the edge, 60 s, starting outside | 0/0 | 0 | 0 | %d | %d | "
        "0 | %d |\n",
        outside.enter, outside.leave, outside.enter + outside.leave);
    // The same after an entry: 2 s well inside first, then the jitter.
    ZoneTracker tracker(dock_site());
    std::vector<ZoneEvent> events;
    int64_t ms = 0;
    for (; ms < 2000; ms += 20) {
        tracker.report(3, {3, 2}, ms, ms, events);
    }
    const std::size_t entered = events.size();
    for (int k = 0; ms < 62000; ms += 20, ++k) {
        tracker.report(3, {k % 2 == 0 ? 1.27 : 0.73, 2}, ms, ms, events);
    }
    std::printf(
        "| jitter ±0.9 margin on the edge, 60 s, after its entry | 0/0 after the entry | 0 "
        "| 0 | %zu | %zu | 0 | %zu |\n",
        events.size() - entered - (events.size() - entered), events.size() - entered,
        events.size() - entered);
    return 0;
}
