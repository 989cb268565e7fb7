// The expiry of a present tag's retained message and the republish rule, with an injected
// clock: every present message carries the expiry, nothing else does; a tag that stays present
// is published again well before its last message expires, and one that falls silent is
// published absent (no expiry) before it would have.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tag_stream.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = TagStream::Clock;

const Clock::time_point kStart = Clock::time_point(24h);

TEST(PresentExpiry, ASmallMultipleOfTheAbsenceTime) {
    EXPECT_EQ(presentExpiry(TagStreamTiming{100ms, 5000ms}), 16s);
    EXPECT_EQ(presentExpiry(TagStreamTiming{10ms, 1000ms}), 4s);  // 3.01 s, rounded up
    EXPECT_EQ(presentExpiry(TagStreamTiming{60000ms, 1000ms}), 63s);
    EXPECT_EQ(presentExpiry(TagStreamTiming{100ms, 3600s}), 10801s);
}

TEST(PresentExpiry, RepublishedBeforeItExpiresAndAbsentCarriesNone) {
    const struct {
        const char* what;
        TagStreamTiming timing;
        int64_t report_every_ms;
        int64_t reports_until_ms;  // then silent
        int64_t end_ms;
    } cases[] = {
        {"10 Hz, then silent", {100ms, 5000ms}, 100, 20'000, 40'000},
        {"a report just inside every absence time", {100ms, 5000ms}, 4990, 60'000, 80'000},
        {"a long interval and a short absence time", {60'000ms, 1000ms}, 500, 200'000, 300'000},
        {"the shortest of both", {10ms, 1000ms}, 999, 10'000, 20'000},
    };
    for (auto c : cases) {
        c.timing.present_expiry = presentExpiry(c.timing);
        const int64_t expiry_ms = milliseconds(c.timing.present_expiry).count();
        TagStream stream(c.timing);
        int64_t last_present_at = -1;
        int64_t absent_at = -1;
        std::vector<TagStreamMessage> out;
        for (int64_t t = 0; t <= c.end_ms; ++t) {
            const Clock::time_point now = kStart + milliseconds(t);
            if (t <= c.reports_until_ms && t % c.report_every_ms == 0) {
                stream.report(7, 1, 1, t, now);
            }
            out.clear();
            stream.due(now, out);
            for (const TagStreamMessage& m : out) {
                if (m.present) {
                    EXPECT_EQ(m.expiry, c.timing.present_expiry) << c.what << " at " << t;
                    if (last_present_at >= 0) {
                        EXPECT_LT(t - last_present_at, expiry_ms) << c.what << " at " << t;
                    }
                    last_present_at = t;
                } else {
                    EXPECT_EQ(m.expiry.count(), 0) << c.what << " at " << t;
                    absent_at = t;
                }
            }
        }
        ASSERT_GE(absent_at, 0) << c.what << ": the silent tag was published absent";
        EXPECT_LT(absent_at - last_present_at, expiry_ms) << c.what;
    }
}

TEST(PresentExpiry, TheOrderlyStopAndTheRepublishAfterAReconnection) {
    TagStreamTiming timing{100ms, 5000ms};
    timing.present_expiry = presentExpiry(timing);
    TagStream stream(timing);
    std::vector<TagStreamMessage> out;
    stream.report(2, 5, 6, 1, kStart);
    stream.due(kStart, out);
    out.clear();
    stream.current(kStart + 1s, out);  // a reconnection
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].present);
    EXPECT_EQ(out[0].expiry, 16s);
    out.clear();
    stream.markAllAbsent(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].present);
    EXPECT_EQ(out[0].expiry.count(), 0);
    // Without an expiry set (MQTT 3.1.1's stream is the same rules): none on any message.
    TagStream plain(TagStreamTiming{100ms, 5000ms});
    out.clear();
    plain.report(2, 5, 6, 1, kStart);
    plain.due(kStart, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].expiry.count(), 0);
}

}  // namespace
