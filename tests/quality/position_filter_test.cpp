// The position filter against fixture tracks with injected instants: no lag at a constant
// speed once settled, the noise of a track reduced, a single jump rejected and counted, a tag
// really moved taken after three reports, close reports not mistaken for jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "position_filter.h"
#include "tag_stream.h"

namespace {

using namespace std::chrono_literals;
using Clock = PositionFilter::Clock;

const Clock::time_point kStart = Clock::time_point(1000h);

struct Point {
    double x;
    double y;
};

// A track: the true position at report k (every `every`), and what was reported.
struct Track {
    const char* what;
    std::chrono::milliseconds every;
    std::vector<Point> truth;
    std::vector<Point> reported;
    std::vector<int> jumps;  // reports that are outliers
};

Track line(const char* what, double vx, double vy, double noise, const std::vector<int>& jumps,
           double jump = 0) {
    Track track{what, 100ms, {}, {}, jumps};
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0, noise > 0 ? noise : 1);
    for (int k = 0; k < 300; ++k) {
        const Point p{1000 + vx * 0.1 * k, 2000 + vy * 0.1 * k};
        track.truth.push_back(p);
        Point r{p.x + (noise > 0 ? n(rng) : 0), p.y + (noise > 0 ? n(rng) : 0)};
        for (int j : jumps) {
            if (j == k) {
                r.x += jump;
            }
        }
        track.reported.push_back(r);
    }
    return track;
}

double rms(const std::vector<Point>& a, const std::vector<Point>& b, std::size_t from) {
    double sum = 0;
    for (std::size_t k = from; k < a.size(); ++k) {
        sum += std::pow(a[k].x - b[k].x, 2) + std::pow(a[k].y - b[k].y, 2);
    }
    return std::sqrt(sum / static_cast<double>(a.size() - from));
}

TEST(PositionFilter, FixtureTracks) {
    const struct {
        Track track;
        double max_rms_ratio;  // filtered RMS error against the truth / raw, after settling
        double max_error;      // the largest filtered error after settling
        uint64_t rejected;
    } cases[] = {
        {line("still, no noise", 0, 0, 0, {}), 1, 1e-9, 0},
        // One report's travel is 85 units: the filter ends within a hundredth of a unit.
        {line("constant speed, no noise: no lag", 800, -300, 0, {}), 1, 0.01, 0},
        {line("constant speed with noise", 800, -300, 20, {}), 0.6, 60, 0},
        {line("noise and three single jumps", 800, -300, 20, {100, 180, 250}, 3000), 0.6, 60, 3},
    };
    for (const auto& c : cases) {
        PositionFilter filter(FilterSettings{3000});
        std::vector<Point> filtered;
        std::vector<int> rejected_at;
        for (std::size_t k = 0; k < c.track.reported.size(); ++k) {
            const PositionFilter::Output out = filter.update(
                c.track.reported[k].x, c.track.reported[k].y, kStart + c.track.every * k);
            filtered.push_back({out.x, out.y});
            if (out.rejected) {
                rejected_at.push_back(static_cast<int>(k));
            }
        }
        const std::size_t settled = 60;
        EXPECT_EQ(filter.rejected(), c.rejected) << c.track.what;
        EXPECT_EQ(rejected_at, c.track.jumps) << c.track.what << ": no outlier passes the gate";
        double worst = 0;
        for (std::size_t k = settled; k < filtered.size(); ++k) {
            worst = std::max(worst, std::hypot(filtered[k].x - c.track.truth[k].x,
                                               filtered[k].y - c.track.truth[k].y));
        }
        EXPECT_LE(worst, c.max_error) << c.track.what;
        const double raw = rms(c.track.reported, c.track.truth, settled);
        if (raw > 0) {
            EXPECT_LE(rms(filtered, c.track.truth, settled), c.max_rms_ratio * raw) << c.track.what;
        }
    }
}

TEST(PositionFilter, ATagReallyMovedIsTakenAfterThreeReports) {
    PositionFilter filter(FilterSettings{3000});
    Clock::time_point at = kStart;
    for (int k = 0; k < 10; ++k, at += 100ms) {
        filter.update(100, 100, at);
    }
    const struct {
        bool rejected;
        double x;
    } expected[] = {{true, 100}, {true, 100}, {true, 9000}, {false, 9000}};
    for (const auto& e : expected) {
        const PositionFilter::Output out = filter.update(9000, 100, at);
        EXPECT_EQ(out.rejected, e.rejected);
        EXPECT_NEAR(out.x, e.x, 1e-9);
        at += 100ms;
    }
    EXPECT_EQ(filter.rejected(), 3u);
}

TEST(PositionFilter, CloseReportsAreGatedOverTheShortestGate) {
    // 10 ms apart, 200 units from the last at 3000 units/s: 30 units in 10 ms, but the gate
    // allows 300 (its 100 ms at least).
    PositionFilter filter(FilterSettings{3000});
    filter.update(0, 0, kStart);
    EXPECT_FALSE(filter.update(200, 0, kStart + 10ms).rejected);
    EXPECT_TRUE(filter.update(2000, 0, kStart + 20ms).rejected);
}

// A tag that speeds up or slows down evenly is followed without lag once the filter has its
// acceleration; a constant-velocity filter would trail it by a * T^2 * (1 - alpha) / beta.
TEST(PositionFilter, NoLagAtAConstantAcceleration) {
    const struct {
        const char* what;
        double accel;  // units per second squared along x, from 400 units/s
    } cases[] = {{"speeding up", 40}, {"slowing down", -10}, {"steady", 0}};
    for (const auto& c : cases) {
        PositionFilter filter(FilterSettings{3000});
        double worst = 0;
        for (int k = 0; k <= 300; ++k) {
            const double t = 0.1 * k;
            const double truth = 1000 + 400 * t + 0.5 * c.accel * t * t;
            const PositionFilter::Output out = filter.update(truth, 50, kStart + 100ms * k);
            if (k >= 200) {
                worst = std::max(worst, std::fabs(out.x - truth));
            }
        }
        EXPECT_LE(worst, 0.05) << c.what;
    }
}

// After a silence the old velocity says nothing: the next report starts the filter again, not
// counted as a jump, however far the tag went meanwhile.
TEST(PositionFilter, AReportAfterALongSilenceStartsAgain) {
    const struct {
        std::chrono::milliseconds silence;
        bool starts_again;
    } cases[] = {{1900ms, false}, {2100ms, true}, {60s, true}};
    for (const auto& c : cases) {
        PositionFilter filter(FilterSettings{3000});
        Clock::time_point at = kStart;
        for (int k = 0; k < 20; ++k, at += 100ms) {
            filter.update(100.0 * k, 0, at);  // 1000 units/s along x
        }
        // 4000 units behind the start: farther from the prediction than the gate allows in
        // 1.9 s (5700 units), a jump unless the filter starts again.
        const PositionFilter::Output out = filter.update(-4000, 0, at - 100ms + c.silence);
        EXPECT_EQ(out.rejected, !c.starts_again) << c.silence.count();
        if (c.starts_again) {
            EXPECT_EQ(out.x, -4000) << c.silence.count();
        }
        EXPECT_EQ(filter.rejected(), c.starts_again ? 0u : 1u) << c.silence.count();
    }
}

// The stream message with the filter: xf and yf beside x and y, one decimal; without it the
// bytes of today.
TEST(PositionFilter, FilteredPositionBesideTheRawOne) {
    TagStreamMessage message{3, true, 7, 1'780'000'000'000, 120, 45};
    EXPECT_EQ(tagStreamPayload(message),
              R"({"id":3,"present":true,"seq":7,"ts":1780000000000,"x":120,"y":45})");
    message.filtered = std::make_pair(118.26, 45.04);
    EXPECT_EQ(tagStreamPayload(message),
              R"({"id":3,"present":true,"seq":7,"ts":1780000000000,"x":120,"xf":118.3,"y":45,)"
              R"("yf":45.0})");
}

}  // namespace
