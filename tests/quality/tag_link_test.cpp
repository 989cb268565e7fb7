// A tag's link figures over the window with injected instants: steady rates, holes inside and
// before the window, a tag that stopped, one that began a moment ago, the message's text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tag_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = TagLinkWindow::Clock;

// Feeds a sliding window with made-up report instants and checks the rate, longest gap and age it
// works out, then the text those figures are sent as. Each table row is replayed into a fresh 10 s
// window in time order, and the figures are asked for once, at the row's own present. No real
// clock is read, so the results don't depend on the speed of the machine.
const Clock::time_point kStart = Clock::time_point(1000h);

struct Burst {
    int64_t from_ms;
    int64_t to_ms;  // inclusive
    int64_t every_ms;
};

TEST(TagLink, FiguresOverTheWindow) {
    const struct {
        const char* what;
        std::vector<Burst> reports;
        int64_t now_ms;
        double rate_hz;  // within 2 % (a bucket's share of the window and the rounding)
        // The gap still open at the present counts too: at 25 Hz, 50 ms after the last report, the
        // longest gap is 50, not the 40 between reports.
        int64_t gap_max_ms;
        int64_t age_ms;
    } cases[] = {
        {"steady 10 Hz", {{0, 30'000, 100}}, 30'000, 10.0, 100, 0},
        {"steady 25 Hz, 50 ms after the last", {{0, 30'000, 40}}, 30'050, 25.0, 50, 50},
        {"a 2 s hole inside the window",
         {{0, 20'000, 100}, {22'000, 30'000, 100}},
         30'000,
         8.1,
         2000,
         0},
        {"a hole before the window is forgotten",
         {{0, 5000, 100}, {8000, 30'000, 100}},
         30'000,
         10.0,
         100,
         0},
        {"stopped 5 s ago: half the reports, the open gap",
         {{0, 25'000, 100}},
         30'000,
         5.0,
         5000,
         5000},
        {"began 2 s ago: its rate over those 2 s", {{28'000, 29'900, 100}}, 30'000, 10.0, 100, 100},
        {"1 Hz", {{0, 60'000, 1000}}, 60'500, 1.0, 1000, 500},
    };
    for (const auto& c : cases) {
        TagLinkWindow window(10s);
        for (const Burst& burst : c.reports) {
            for (int64_t t = burst.from_ms; t <= burst.to_ms; t += burst.every_ms) {
                window.report(kStart + std::chrono::milliseconds(t));
            }
        }
        const std::optional<TagLinkFigures> figures =
            window.figures(kStart + std::chrono::milliseconds(c.now_ms));
        ASSERT_TRUE(figures) << c.what;
        // In the row with the hole, reports from 22.0 s to 30.0 s make 81 in 10 s, so 8.1 Hz, give
        // or take 0.162.
        EXPECT_NEAR(figures->rate_hz, c.rate_hz, c.rate_hz * 0.02) << c.what;
        EXPECT_EQ(figures->gap_max_ms, c.gap_max_ms) << c.what;
        EXPECT_EQ(figures->age_ms, c.age_ms) << c.what;
    }
}

TEST(TagLink, NothingBeforeTheFirstReportAndTheMessage) {
    TagLinkWindow window(10s);
    // No report gives no figures at all, rather than a rate of zero.
    EXPECT_EQ(window.figures(kStart), std::nullopt);
    EXPECT_EQ(tagLinkPayload(TagLinkFigures{9.98, 120, 35}, 1'780'000'000'000),
              R"({"rate_hz":9.98,"gap_max_ms":120,"age_ms":35,"ts":1780000000000})");
    // A whole rate still carries a decimal, 10.0.
    EXPECT_EQ(tagLinkPayload(TagLinkFigures{10, 100, 0}, 5),
              R"({"rate_hz":10.0,"gap_max_ms":100,"age_ms":0,"ts":5})");
}

}  // namespace
