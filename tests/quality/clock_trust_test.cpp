// Clock trust with an injected kernel state and injected clock readings: what each look finds
// (synchronised or not, steps forwards and back), the lines, and the marks the stream and the
// health message carry from it; a tag's ts never decreasing across a step back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock_trust.h"
#include "health_report.h"
#include "tag_stream.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const Steady::time_point kStart = Steady::time_point(24h);
constexpr int64_t kWall = 1'780'000'000'000;

// One look: the kernel's answer (none: the call failed), the steady clock and the wall clock
// in ms since the start.
struct Look {
    std::optional<KernelClockState> kernel;
    int64_t steady_ms;
    int64_t wall_ms;
    // What the look finds.
    std::optional<bool> synchronised_change;
    std::optional<int64_t> step_ms;
};

const KernelClockState kSynced{true, 500};
const KernelClockState kUnsynced{false, 16'000'000};

TEST(ClockTrust, LooksFindStateChangesAndSteps) {
    const struct {
        const char* what;
        ClockCheck check;
        std::vector<Look> looks;
        bool synchronised_after;
        uint64_t steps_after;
    } cases[] = {
        {"synchronised all along: nothing to say",
         ClockCheck::kernel,
         {{kSynced, 0, 0, {}, {}}, {kSynced, 300, 300, {}, {}}, {kSynced, 600, 601, {}, {}}},
         true,
         0},
        {"unsynchronised from the start, then NTP steps it forwards and syncs",
         ClockCheck::kernel,
         {{kUnsynced, 0, 0, false, {}},
          {kUnsynced, 300, 300, {}, {}},
          {kSynced, 600, 600 + 1'500'000'000'000, true, 1'500'000'000'000}},
         true,
         1},
        {"a step back by 2 s, the state unchanged",
         ClockCheck::kernel,
         {{kSynced, 0, 0, {}, {}}, {kSynced, 300, 300 - 2000, {}, -2000}},
         true,
         1},
        {"under the threshold: no step (0.999 s)",
         ClockCheck::kernel,
         {{kSynced, 0, 0, {}, {}},
          {kSynced, 300, 300 + 999, {}, {}},
          {kSynced, 600, 600 + 999 - 999, {}, {}}},
         true,
         0},
        {"steps both ways are counted alike",
         ClockCheck::kernel,
         {{kSynced, 0, 0, {}, {}},
          {kSynced, 300, 300 + 5000, {}, 5000},
          {kSynced, 600, 600, {}, -5000}},
         true,
         2},
        {"synchronisation lost, then regained",
         ClockCheck::kernel,
         {{kSynced, 0, 0, {}, {}}, {kUnsynced, 300, 300, false, {}}, {kSynced, 600, 600, true, {}}},
         true,
         0},
        {"the kernel cannot be asked: not synchronised",
         ClockCheck::kernel,
         {{std::nullopt, 0, 0, false, {}}, {std::nullopt, 300, 300, {}, {}}},
         false,
         0},
        {"the check off: synchronised whatever the kernel says; steps still seen",
         ClockCheck::off,
         {{kUnsynced, 0, 0, {}, {}}, {kUnsynced, 300, 300 - 3000, {}, -3000}},
         true,
         1},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        ClockTrust trust(c.check, [&]() -> std::optional<KernelClockState> {
            return c.looks[std::min(next, c.looks.size() - 1)].kernel;
        });
        EXPECT_EQ(trust.synchronised(), c.check == ClockCheck::off ||
                                            (c.looks[0].kernel && c.looks[0].kernel->synchronised))
            << c.what << ": the state before the first look";
        for (next = 0; next < c.looks.size(); ++next) {
            const Look& look = c.looks[next];
            const ClockTrust::Change change = trust.observe(ClockSample{
                kWall + look.wall_ms, kStart + std::chrono::milliseconds(look.steady_ms)});
            EXPECT_EQ(change.synchronised, look.synchronised_change) << c.what << ", look " << next;
            EXPECT_EQ(change.step_ms, look.step_ms) << c.what << ", look " << next;
        }
        EXPECT_EQ(trust.synchronised(), c.synchronised_after) << c.what;
        EXPECT_EQ(trust.steps(), c.steps_after) << c.what;
        EXPECT_STREQ(trust.source(), c.check == ClockCheck::kernel ? "adjtimex" : "assumed");
    }
}

TEST(ClockTrust, SettingValuesAndLines) {
    EXPECT_EQ(parseClockCheck("kernel"), ClockCheck::kernel);
    EXPECT_EQ(parseClockCheck("off"), ClockCheck::off);
    EXPECT_EQ(parseClockCheck("on"), std::nullopt);
    EXPECT_EQ(parseClockCheck(""), std::nullopt);
    EXPECT_EQ(clockStepLine(1500), "警告：系统时钟向前跳变了 1.5 秒；各标签的 ts 不会倒退。");
    EXPECT_EQ(clockStepLine(-2000), "警告：系统时钟向后跳变了 2 秒；各标签的 ts 不会倒退。");
    EXPECT_EQ(clockStepLine(-1234), "警告：系统时钟向后跳变了 1.234 秒；各标签的 ts 不会倒退。");
    EXPECT_EQ(clockSyncLine(true), "系统时钟已同步，消息的 ts 可信。");
    EXPECT_EQ(clockSyncLine(false),
              "警告：系统时钟未同步（内核 STA_UNSYNC），在同步之前消息带 \"synced\":false。");
}

// The real kernel answers (whatever its state on this machine).
TEST(ClockTrust, TheKernelAnswers) {
    EXPECT_TRUE(readKernelClock().has_value());
}

// The stream's ts of one tag across reports whose wall clock steps back and forwards, and the
// mark while unsynchronised.
TEST(ClockMarks, StreamTsNeverDecreasesAndUnsyncedIsMarked) {
    const struct {
        int64_t wall_ms;  // the report's wall clock
        bool synced;
        int64_t ts;  // what the message carries
        const char* payload;
    } reports[] = {
        {kWall + 0, false, kWall + 0,
         R"({"id":3,"present":true,"seq":1,"synced":false,"ts":1780000000000,"x":1,"y":2})"},
        {kWall + 100, false, kWall + 100,
         R"({"id":3,"present":true,"seq":2,"synced":false,"ts":1780000000100,"x":1,"y":2})"},
        // NTP steps the clock back by 5 s and synchronises it: ts holds.
        {kWall - 4800, true, kWall + 100,
         R"({"id":3,"present":true,"seq":3,"ts":1780000000100,"x":1,"y":2})"},
        {kWall + 200, true, kWall + 200,
         R"({"id":3,"present":true,"seq":4,"ts":1780000000200,"x":1,"y":2})"},
        // A step forwards is taken as it comes.
        {kWall + 90'000, true, kWall + 90'000,
         R"({"id":3,"present":true,"seq":5,"ts":1780000090000,"x":1,"y":2})"},
    };
    TagStream stream(TagStreamTiming{100ms, 5000ms});
    Steady::time_point now = kStart;
    for (const auto& r : reports) {
        stream.report(3, 1, 2, r.wall_ms, now, r.synced);
        std::vector<TagStreamMessage> out;
        stream.due(now, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ts, r.ts);
        EXPECT_EQ(out[0].synced, r.synced);
        EXPECT_EQ(tagStreamPayload(out[0]), r.payload);
        now += 200ms;
    }
}

TEST(ClockMarks, HealthCarriesTheClockAndTheLinks) {
    HealthFacts facts;
    facts.version = "1.2.0";
    facts.wall_ms = 5;
    const std::string common =
        R"({"version":"1.2.0","ts":5,"uptime_s":0,)"
        R"("broker":{"connections":0,"losses":0,"connected_s":-1},)"
        R"("serial":{"state":"opening","reports":0,"crc_errors":0,"dropped_bytes":0,)"
        R"("reopens":0,"last_report_age_ms":-1,"cut_frames":0},)"
        R"("requests":{"answered":0,"refused":0,"oversized":0},)"
        R"("tags":{"seen":0,"present":0},"bindings":0,"rss_kb":0)";
    facts.clock = HealthClock{false, "adjtimex", 0};
    EXPECT_EQ(healthPayload(facts),
              common + R"(,"clock":{"synced":false,"source":"adjtimex"},"clock_steps":0,)" +
                  R"("synced":false})");
    facts.clock = HealthClock{true, "adjtimex", 2};
    EXPECT_EQ(healthPayload(facts),
              common + R"(,"clock":{"synced":true,"source":"adjtimex"},"clock_steps":2})");
    // With the stream on: the link figures of the tags that have reported (none yet: empty).
    facts.links = std::vector<std::pair<int, TagLinkFigures>>{};
    EXPECT_EQ(healthPayload(facts), common + R"(,"clock":{"synced":true,"source":"adjtimex"},)" +
                                        R"("clock_steps":2,"links":{}})");
    facts.links->push_back({3, TagLinkFigures{9.9, 140, 20}});
    facts.links->push_back({12, TagLinkFigures{1.0, 1000, 900}});
    EXPECT_EQ(healthPayload(facts),
              common + R"(,"clock":{"synced":true,"source":"adjtimex"},"clock_steps":2,)" +
                  R"("links":{"3":{"rate_hz":9.9,"gap_max_ms":140,"age_ms":20},)" +
                  R"("12":{"rate_hz":1.0,"gap_max_ms":1000,"age_ms":900}}})");
    // With the filter on: the jumps it rejected, per tag.
    facts.links.reset();
    facts.filter_rejected = std::vector<std::pair<int, uint64_t>>{{4, 2}};
    EXPECT_EQ(healthPayload(facts),
              common + R"(,"clock":{"synced":true,"source":"adjtimex"},"clock_steps":2,)" +
                  R"("filter":{"rejected":{"4":2}}})");
}

}  // namespace
