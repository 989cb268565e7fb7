// The filter in the site's frame: with a frame that rotates and scales, the speed gate holds in
// metres per second whatever the raw figures, the filtered position comes out in metres and,
// through the frame's inverse, in raw units; without a frame the filter is the raw one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "filter_plane.h"
#include "site_plan.h"

namespace {

using namespace std::chrono_literals;
using Clock = PositionFilter::Clock;

const Clock::time_point kStart = Clock::time_point(1000h);

// Raw units of 2 cm, turned by 30 degrees, the origin at raw (500, 300): one metre is 50 raw
// units, so a raw speed is 50 times the metre speed.
AffineFrame fixtureFrame() {
    return *placementFrame({500, 300}, 0.02, 30, false).frame;
}

TEST(FilterPlane, TheFrameAndItsInverseGoBothWays) {
    const AffineFrame frame = fixtureFrame();
    const AffineFrame inverse = inverseFrame(frame);
    for (const SitePoint raw : {SitePoint{500, 300}, SitePoint{0, 0}, SitePoint{65535, 17}}) {
        const SitePoint m = frame.toMetres(raw.x, raw.y);
        const SitePoint back = inverse.toMetres(m.x, m.y);
        EXPECT_NEAR(back.x, raw.x, 1e-9);
        EXPECT_NEAR(back.y, raw.y, 1e-9);
    }
}

// A tag moving straight at `speed_mps` along the frame's x axis for 50 reports at 10 a second,
// one report 3 m off the track at report 30.
struct Case {
    const char* what;
    std::optional<AffineFrame> frame;
    double max_speed;  // the setting, in the filter's plane
    double speed_mps;  // the tag's true speed
    int expected_rejected;
};

TEST(FilterPlane, TheSpeedGateHoldsInThePlaneOfTheFrame) {
    const Case cases[] = {
        // 2 m/s is 100 raw units/s: under a 3 m/s gate, the jump of 3 m (150 raw) is rejected.
        {"metres: 2 m/s under a 3 m/s gate", fixtureFrame(), 3, 2, 1},
        // The same setting read as raw units (3 units/s, 0.06 m/s) would reject the tag itself;
        // in metres it does not.
        {"metres: 0.5 m/s under a 3 m/s gate", fixtureFrame(), 3, 0.5, 1},
        // 4 m/s is faster than the gate: every report after the first is a jump (a restart
        // takes the position, not the speed).
        {"metres: 4 m/s over a 3 m/s gate", fixtureFrame(), 3, 4, 49},
        // Raw: the same track under a gate of 3 raw units/s is rejected over and over.
        {"raw: 2 m/s (100 units/s) over a gate of 3 units/s", std::nullopt, 3, 2, 49},
        // Raw: under a gate of 150 units/s (3 m/s) it is the metre case again.
        {"raw: 2 m/s under 150 units/s", std::nullopt, 150, 2, 1},
    };
    const AffineFrame frame = fixtureFrame();
    const AffineFrame to_raw = inverseFrame(frame);
    for (const Case& c : cases) {
        FilterPlane plane(FilterSettings{c.max_speed}, c.frame);
        FilterPlane shadow(FilterSettings{c.max_speed}, c.frame);  // given the metres
        int rejected = 0;
        for (int k = 0; k < 50; ++k) {
            const double along = c.speed_mps * 0.1 * k;
            const double off = k == 30 ? 3 : 0;
            const SitePoint raw = to_raw.toMetres(along, off);
            FilteredReport out;
            rejected += plane.update(raw.x, raw.y, nullptr, kStart + 100ms * k, out) ? 1 : 0;
            ASSERT_EQ(out.in_metres, c.frame.has_value()) << c.what;
            if (out.in_metres) {
                // The two figures are one position: the raw are the metres through the inverse.
                const SitePoint back = plane.toRaw(out.x_m, out.y_m);
                const SitePoint m = frame.toMetres(back.x, back.y);
                EXPECT_NEAR(m.x, out.x_m, 1e-9) << c.what << " report " << k;
                EXPECT_NEAR(m.y, out.y_m, 1e-9) << c.what << " report " << k;
                // The metres the zones mapped already give the same as the filter's own.
                FilteredReport given;
                const SitePoint metres = frame.toMetres(raw.x, raw.y);
                shadow.update(raw.x, raw.y, &metres, kStart + 100ms * k, given);
                EXPECT_EQ(given.x_m, out.x_m) << c.what << " report " << k;
                EXPECT_EQ(given.y_m, out.y_m) << c.what << " report " << k;
            }
        }
        EXPECT_EQ(rejected, c.expected_rejected) << c.what;
        EXPECT_EQ(plane.rejected(), static_cast<uint64_t>(c.expected_rejected)) << c.what;
    }
}

TEST(FilterPlane, WithoutAFrameItIsTheRawFilter) {
    FilterPlane plane(FilterSettings{3000}, std::nullopt);
    PositionFilter filter(FilterSettings{3000});
    const double xs[] = {100, 180, 265, 330, 5000, 420};
    for (int k = 0; k < 6; ++k) {
        FilteredReport out;
        const bool rejected = plane.update(xs[k], 7, nullptr, kStart + 100ms * k, out);
        const PositionFilter::Output expected = filter.update(xs[k], 7, kStart + 100ms * k);
        EXPECT_EQ(out.x, expected.x);
        EXPECT_EQ(out.y, expected.y);
        EXPECT_EQ(rejected, expected.rejected);
        EXPECT_FALSE(out.in_metres);
    }
}

}  // namespace
