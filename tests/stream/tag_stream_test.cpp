// The position stream's rules with an injected clock: report sequences (steady, bursty at the
// line rate, silent, back again) and the messages they give, at the instants the publishing
// thread would send them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tag_stream.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = TagStream::Clock;

constexpr int64_t kWallBase = 1'780'000'000'000;  // the wall clock at instant 0, in ms
// Instant 0 lies 24 hours past the clock's epoch, so a default-constructed time point, which is
// the epoch itself, can't be mistaken for the start of a run.
const Clock::time_point kStart = Clock::time_point(24h);

// `at_ms` serves twice in run(): as the instant handed to the stream and, added to kWallBase, as
// the wall clock of the report. run() takes a list in order of time.
struct Report {
    int64_t at_ms;
    int tag;
    uint16_t x;
    uint16_t y;
};

// A message as sent: when, and what (`ts` is the wall clock of the report it carries).
struct Sent {
    // The instant at which due() gave the message, which may be later than the report inside it: a
    // report made at 98 can leave at 100.
    int64_t at_ms;
    TagStreamMessage message;

    // Compares the instant as well as the whole message, so a right message at a wrong moment
    // fails the sequence test.
    bool operator==(const Sent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Sent.
// The report's time is printed relative to kWallBase, which puts it on the same scale as `at`.
void PrintTo(const Sent& sent, std::ostream* os) {
    const TagStreamMessage& m = sent.message;
    *os << "{at " << sent.at_ms << ": tag " << m.id << (m.present ? " present" : " absent")
        << " seq " << m.seq << " report@" << m.ts - kWallBase << " (" << m.x << "," << m.y << ")}";
}

// `at_ms` is when the message leaves and `report_at_ms` when its report was made. An absent
// message keeps the time, count and position of the last report: sent(5400, 3, false, 3, 400, 12,
// 22) leaves 5000 ms after that report.
Sent sent(int64_t at_ms, int id, bool present, uint64_t seq, int64_t report_at_ms, uint16_t x,
          uint16_t y) {
    return Sent{at_ms, TagStreamMessage{id, present, seq, kWallBase + report_at_ms, x, y}};
}

Clock::time_point instant(int64_t ms) {
    return kStart + milliseconds(ms);
}

int64_t ms_of(Clock::time_point at) {
    return std::chrono::duration_cast<milliseconds>(at - kStart).count();
}

// Runs the stream as its thread does: woken at the instant due() named or a report said, and
// asked at once when a report may go at once, until `end_ms`.
std::vector<Sent> run(TagStream& stream, const std::vector<Report>& reports, int64_t end_ms) {
    std::vector<Sent> all;
    std::vector<TagStreamMessage> messages;
    // The one pending wake-up for all tags together, as the thread would hold it; empty when there
    // is nothing to wait for.
    std::optional<Clock::time_point> next;
    const auto ask = [&](Clock::time_point now) {
        messages.clear();
        // The answer replaces the earlier wake-up, even with nothing, so due() has to take account
        // of each tag that still waits.
        next = stream.due(now, messages);
        for (const TagStreamMessage& m : messages) {
            all.push_back(Sent{ms_of(now), m});
        }
        // A wake-up at or before now with nothing sent would make the thread spin.
        EXPECT_TRUE(!next || *next > now) << "at " << ms_of(now);
    };
    const auto wake_until = [&](int64_t ms) {
        // Asks at the named instant itself, not at `ms`, so messages are recorded at exact times.
        // One call may run several wake-ups, as each answer can name another instant that is still
        // within `ms`.
        while (next && *next <= instant(ms)) {
            ask(*next);
        }
    };
    for (const Report& r : reports) {
        // Wake-ups up to and including the report's instant run before the report is handed in. In
        // the burst of one report every 2 ms, the message at 100 therefore carries the report of
        // 98 with count 50, and the report of 100 waits for the next message.
        wake_until(r.at_ms);
        const Clock::time_point now = instant(r.at_ms);
        const std::optional<Clock::time_point> due =
            stream.report(r.tag, r.x, r.y, kWallBase + r.at_ms, now);
        // A report that may leave now is asked for at once. A later instant only ever moves the
        // wake-up forward: with tag 1 due at 100, a report of tag 2 due at 110 leaves `next` at
        // 100, and the due() call at 100 then names 110. An empty answer, as for tag 21, changes
        // nothing.
        if (due && *due <= now) {
            ask(now);
        } else if (due && (!next || *due < *next)) {
            next = due;  // the thread is woken earlier than it meant to
        }
    }
    // Runs the wake-ups after the last report too, which is where the final waiting report and the
    // absent messages come from. `end_ms` itself is included.
    wake_until(end_ms);
    return all;
}

// One tag reporting every `step_ms` from `from_ms` to `to_ms`, moving by one each time.
std::vector<Report> every(int tag, int64_t from_ms, int64_t to_ms, int64_t step_ms) {
    std::vector<Report> reports;
    // `to_ms` is included, and the position comes from the time itself rather than from a running
    // index: every(7, 0, 298, 2) gives 150 reports, the last with X 149 and Y 351. Y would wrap
    // once at / step_ms passed 500.
    for (int64_t at = from_ms; at <= to_ms; at += step_ms) {
        reports.push_back({at, tag, static_cast<uint16_t>(at / step_ms),
                           static_cast<uint16_t>(500 - at / step_ms)});
    }
    return reports;
}

std::vector<Report> joined(std::vector<Report> a, const std::vector<Report>& b) {
    // Appends without sorting, so the reports of `b` must not be earlier than those of `a`.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row of the table: the reports go through run() until `end_ms`, and `expected` lists the
// messages in full, so an extra message fails as much as a lacking one.
struct Case {
    const char* what;
    TagStreamTiming timing;
    std::vector<Report> reports;
    int64_t end_ms;
    std::vector<Sent> expected;
};

TEST(TagStream, ReportSequencesGiveTheseMessagesAtTheseInstants) {
    // The first value is the least time between two messages of one tag, the second the silence
    // after which the tag counts as absent.
    const TagStreamTiming standard{100ms, 5000ms};
    // Silence is counted from the last report, not from the last message: in the last case the
    // report of 2050 leaves at 2100, yet the tag turns absent at 3050. The interval is counted
    // from the last message of either kind: after an absent message at 1000, a report at 1050
    // waits until 1100. Where the interval is longer than the silence, the interval wins: with
    // 3000 and 1000 ms, the absent message due at 1000 leaves at 3000.
    const std::vector<Case> cases = {
        {"steady, slower than the interval: each report at once, then absent after the silence",
         standard,
         {{0, 3, 10, 20}, {200, 3, 11, 21}, {400, 3, 12, 22}},
         6000,
         {sent(0, 3, true, 1, 0, 10, 20), sent(200, 3, true, 2, 200, 11, 21),
          sent(400, 3, true, 3, 400, 12, 22), sent(5400, 3, false, 3, 400, 12, 22)}},
        {"exactly at the interval: no added delay",
         standard,
         {{0, 1, 1, 1}, {100, 1, 2, 2}, {200, 1, 3, 3}},
         300,
         {sent(0, 1, true, 1, 0, 1, 1), sent(100, 1, true, 2, 100, 2, 2),
          sent(200, 1, true, 3, 200, 3, 3)}},
        {"bursty at the line rate: one message per interval with the latest report and its count",
         standard,
         every(7, 0, 298, 2),
         400,
         {sent(0, 7, true, 1, 0, 0, 500), sent(100, 7, true, 50, 98, 49, 451),
          sent(200, 7, true, 100, 198, 99, 401), sent(300, 7, true, 150, 298, 149, 351)}},
        {"silent, then back: present again at once",
         standard,
         {{0, 20, 5, 6}, {7000, 20, 7, 8}},
         7100,
         {sent(0, 20, true, 1, 0, 5, 6), sent(5000, 20, false, 1, 0, 5, 6),
          sent(7000, 20, true, 2, 7000, 7, 8)}},
        {"back within the interval of the absent message: at the interval's end",
         TagStreamTiming{100ms, 1000ms},
         {{0, 2, 1, 1}, {1050, 2, 9, 9}},
         1200,
         {sent(0, 2, true, 1, 0, 1, 1), sent(1000, 2, false, 1, 0, 1, 1),
          sent(1100, 2, true, 2, 1050, 9, 9)}},
        {"a report still waiting when the tag fell silent goes out as absent",
         TagStreamTiming{3000ms, 1000ms},
         {{0, 4, 1, 2}, {500, 4, 3, 4}},
         9000,
         {sent(0, 4, true, 1, 0, 1, 2), sent(3000, 4, false, 2, 500, 3, 4)}},
        {"absence never breaks the interval",
         TagStreamTiming{3000ms, 1000ms},
         {{0, 4, 1, 2}},
         9000,
         {sent(0, 4, true, 1, 0, 1, 2), sent(3000, 4, false, 1, 0, 1, 2)}},
        {"tags are independent: another tag's message does not hold one back",
         standard,
         {{0, 1, 1, 1}, {10, 2, 2, 2}, {20, 1, 3, 3}, {30, 2, 4, 4}},
         150,
         {sent(0, 1, true, 1, 0, 1, 1), sent(10, 2, true, 1, 10, 2, 2),
          sent(100, 1, true, 2, 20, 3, 3), sent(110, 2, true, 2, 30, 4, 4)}},
        {"coordinates at the edges of their range pass unchanged",
         standard,
         {{0, 1, 0, 65535}, {100, 1, 65535, 0}},
         150,
         {sent(0, 1, true, 1, 0, 0, 65535), sent(100, 1, true, 2, 100, 65535, 0)}},
        {"tag numbers outside 1 to 20 are not streamed",
         standard,
         {{0, 0, 1, 1}, {0, 21, 1, 1}},
         9000,
         {}},
        {"a steady tag never turns absent",
         TagStreamTiming{100ms, 1000ms},
         every(5, 0, 3000, 500),
         3100,
         {sent(0, 5, true, 1, 0, 0, 500), sent(500, 5, true, 2, 500, 1, 499),
          sent(1000, 5, true, 3, 1000, 2, 498), sent(1500, 5, true, 4, 1500, 3, 497),
          sent(2000, 5, true, 5, 2000, 4, 496), sent(2500, 5, true, 6, 2500, 5, 495),
          sent(3000, 5, true, 7, 3000, 6, 494)}},
        {"silent, back, silent again",
         TagStreamTiming{100ms, 1000ms},
         joined({{0, 9, 1, 1}}, {{2000, 9, 2, 2}, {2050, 9, 3, 3}}),
         4000,
         {sent(0, 9, true, 1, 0, 1, 1), sent(1000, 9, false, 1, 0, 1, 1),
          sent(2000, 9, true, 2, 2000, 2, 2), sent(2100, 9, true, 3, 2050, 3, 3),
          sent(3050, 9, false, 3, 2050, 3, 3)}},
    };
    for (const Case& c : cases) {
        // A new stream for each case, so counts begin at 1 and no tag's state carries over.
        TagStream stream(c.timing);
        EXPECT_THAT(run(stream, c.reports, c.end_ms), ::testing::ElementsAreArray(c.expected))
            << c.what;
    }
}

// Twenty tags in turn at the line's full rate for ten seconds: every tag's messages are at
// least an interval apart, at most one per interval, and the last carries its last report.
TEST(TagStream, TwentyTagsAtTheLineRateCostOneMessagePerTagPerInterval) {
    TagStream stream(TagStreamTiming{100ms, 5000ms});
    std::vector<Report> reports;
    constexpr int64_t kFramesPerSecond = 600;
    for (int64_t k = 0; k < 10 * kFramesPerSecond; ++k) {
        // Computed from k in microseconds so that rounding doesn't add up over the run: frames
        // fall at 0, 1, 3, 5 ms and so on. Each tag reports every 20 frames, about 33 ms, so a
        // newer report is waiting at the end of each interval.
        const int64_t at_us = k * 1'000'000 / kFramesPerSecond;
        reports.push_back({at_us / 1000, static_cast<int>(k % 20) + 1,
                           static_cast<uint16_t>(k % 500), static_cast<uint16_t>(k / 20)});
    }
    // The last report comes at 9998 ms, so 10'100 leaves a full interval for it to go out and
    // stays well short of the 5000 ms of silence that would add absent messages.
    const std::vector<Sent> all = run(stream, reports, 10'100);
    std::map<int, std::vector<Sent>> by_tag;
    for (const Sent& s : all) {
        by_tag[s.message.id].push_back(s);
    }
    // Stops here if a tag is lacking, since the loop below checks only the tags that sent
    // something.
    ASSERT_EQ(by_tag.size(), 20u);
    for (const auto& [tag, messages] : by_tag) {
        // Tag 1 sends at 0, 100 and so on up to 10'000, which makes 101; the lower bound leaves
        // room for two fewer.
        EXPECT_LE(messages.size(), 101u) << "tag " << tag;
        EXPECT_GE(messages.size(), 99u) << "tag " << tag;
        for (std::size_t k = 1; k < messages.size(); ++k) {
            EXPECT_GE(messages[k].at_ms - messages[k - 1].at_ms, 100) << "tag " << tag;
            // A rising count shows that each message carries at least one new report and none is
            // sent twice.
            EXPECT_GT(messages[k].message.seq, messages[k - 1].message.seq) << "tag " << tag;
        }
        EXPECT_TRUE(messages.back().message.present);
        EXPECT_EQ(messages.back().message.seq, 300u) << "tag " << tag;  // 6000 frames / 20 tags
    }
}

TEST(TagStream, CurrentGivesEveryReportedTagAndAStopMarksThePresentOnesAbsent) {
    TagStream stream(TagStreamTiming{100ms, 1000ms});
    std::vector<TagStreamMessage> out;
    stream.report(1, 10, 11, kWallBase, instant(0));
    stream.report(2, 20, 21, kWallBase, instant(0));
    stream.due(instant(0), out);
    stream.due(instant(1000), out);  // both absent
    // Tag 2 returns while tag 1 stays absent, which gives current() one tag of each kind to
    // report.
    stream.report(2, 22, 23, kWallBase + 1500, instant(1500));
    out.clear();
    stream.due(instant(1500), out);
    ASSERT_THAT(out,
                ::testing::ElementsAre(TagStreamMessage{2, true, 2, kWallBase + 1500, 22, 23}));
    stream.report(2, 24, 25, kWallBase + 1550, instant(1550));  // waits for the interval
    out.clear();
    stream.due(instant(1550), out);
    ASSERT_THAT(out, ::testing::IsEmpty());

    // A reconnection at 1560: the waiting report goes out with it, the absent tag stays absent;
    // tag 3 never reported.
    out.clear();
    stream.current(instant(1560), out);
    EXPECT_THAT(out,
                ::testing::ElementsAre(TagStreamMessage{1, false, 1, kWallBase, 10, 11},
                                       TagStreamMessage{2, true, 3, kWallBase + 1550, 24, 25}));
    out.clear();
    // The waiting report was due at 1600 but already left with current(), so it isn't sent again.
    // What remains is the absence of tag 2 at 1550 + 1000 = 2550; tag 1 is absent already and asks
    // for no wake-up.
    EXPECT_EQ(stream.due(instant(1600), out), instant(2550));
    EXPECT_THAT(out, ::testing::IsEmpty());

    out.clear();
    // Takes no instant and doesn't wait for the interval. Tag 1 gets no second absent message.
    stream.markAllAbsent(out);
    EXPECT_THAT(out,
                ::testing::ElementsAre(TagStreamMessage{2, false, 3, kWallBase + 1550, 24, 25}));
    out.clear();
    // With both tags absent there is nothing left to wake for, however late the call.
    EXPECT_EQ(stream.due(instant(9000), out), std::nullopt);
    EXPECT_THAT(out, ::testing::IsEmpty());
}

TEST(TagStream, PayloadIsCompactJsonInKeyOrder) {
    // The whole string is compared, so a space, a quoted number or another key order fails. An
    // absent message has the same keys as a present one.
    EXPECT_EQ(tagStreamPayload(TagStreamMessage{7, true, 42, 1780000000123, 250, 65535}),
              R"({"id":7,"present":true,"seq":42,"ts":1780000000123,"x":250,"y":65535})");
    EXPECT_EQ(tagStreamPayload(TagStreamMessage{20, false, 1, 0, 0, 0}),
              R"({"id":20,"present":false,"seq":1,"ts":0,"x":0,"y":0})");
}

TEST(TagStream, ANewTimingTakesEffectAndEveryTagKeepsItsState) {
    // An hour of silence keeps absence out of the first half, where only the interval matters.
    TagStream stream(TagStreamTiming{100ms, 3600s});
    std::vector<TagStreamMessage> out;
    stream.report(1, 10, 20, kWallBase, instant(0));
    stream.due(instant(0), out);
    ASSERT_EQ(out.size(), 1u);
    const uint64_t first_seq = out[0].seq;
    out.clear();
    stream.report(1, 11, 21, kWallBase + 10, instant(10));
    stream.due(instant(30), out);
    EXPECT_TRUE(out.empty()) << "within the interval of 100 ms";
    // The same instant is asked again, so only the timing differs. The last message left at 0: 30
    // is short of 100 but past 20, and the report of 10 that was waiting goes out.
    stream.setTiming(TagStreamTiming{20ms, 3600s});
    stream.due(instant(30), out);
    ASSERT_EQ(out.size(), 1u) << "past the new interval of 20 ms";
    EXPECT_TRUE(out[0].present);
    // The count goes on from before instead of starting again at 1, and X 11 shows that the
    // waiting report outlived the change.
    EXPECT_GT(out[0].seq, first_seq);
    EXPECT_EQ(out[0].x, 11);
    out.clear();
    // The new silence applies to the report already made: 10 + 1000 = 1010 has passed at 1100, and
    // so has the interval after the message at 30.
    stream.setTiming(TagStreamTiming{20ms, 1s});
    stream.due(instant(1100), out);
    ASSERT_EQ(out.size(), 1u) << "silent for longer than the new absence time";
    EXPECT_FALSE(out[0].present);
}

}  // namespace
