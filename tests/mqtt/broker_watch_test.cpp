// The broker watch's rules, pass by pass on a clock of the test's own, against a fake broker:
// when a question goes out, when its answer is late, when a late answer comes from a busy broker
// rather than a frozen one, and when the lines about dropped messages are due.

#include "broker_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "output_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = BrokerWatch::Clock;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Action = BrokerWatch::Action;
using Ask = std::function<std::optional<BrokerWatch::Question>()>;

// The controller's part, as the tests play it: `ask` after an ask, `frozen` with the cause of a
// drop, `other` for the other actions.
BrokerWatch::Act acting(Ask ask, std::function<void(const std::string&)> frozen,
                        std::function<void(Action)> other = {}) {
    return [ask = std::move(ask), frozen = std::move(frozen), other = std::move(other)](
               const BrokerWatch::Decision& decision) -> std::optional<BrokerWatch::Question> {
        switch (decision.action) {
            case Action::ask:
                return ask();
            case Action::drop:
                frozen(decision.cause);
                break;
            default:
                if (other) {
                    other(decision.action);
                }
        }
        return std::nullopt;
    };
}

// What the broker does, in times since the start of the watch.
struct BrokerScript {
    bool connected = true;                // a connection to ask on
    std::optional<milliseconds> answer;   // the answer comes this long after each question
    std::optional<milliseconds> arrival;  // a message arrives at this time
    std::optional<milliseconds> lost;     // the connection goes at this time
};

struct WatchCase {
    const char* name;
    BrokerScript broker;
    std::vector<milliseconds> questions;  // when questions went out, in the first 61 s
    std::optional<milliseconds> frozen;   // when the broker was found frozen
};

// A failing case is named, not dumped as bytes.
void PrintTo(const WatchCase& c, std::ostream* os) {
    *os << c.name;
}

class WatchRules : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchRules, AMinuteOfPasses) {
    const WatchCase& c = GetParam();
    const Clock::time_point t0 = Clock::now();
    Clock::time_point now = t0;
    const auto since_start = [&] { return std::chrono::duration_cast<milliseconds>(now - t0); };

    SteadyMark last_arrival;
    MessageSizeBound size_bound;
    std::vector<milliseconds> questions;
    std::vector<milliseconds> frozen;
    std::vector<std::string> causes;
    bool connected = c.broker.connected;
    BrokerWatch watch(acting(
                          [&]() -> std::optional<BrokerWatch::Question> {
                              if (!connected) {
                                  return std::nullopt;
                              }
                              questions.push_back(since_start());
                              const milliseconds asked = since_start();
                              return BrokerWatch::Question{[&, asked] {
                                                               return c.broker.answer &&
                                                                      since_start() - asked >=
                                                                          *c.broker.answer;
                                                           },
                                                           [&] { return connected; }};
                          },
                          [&](const std::string& cause) {
                              frozen.push_back(since_start());
                              causes.push_back(cause);
                              connected = false;  // the controller drops the connection
                          }),
                      last_arrival, size_bound, [&] { return now; });

    watch.begin(now);
    while (now - t0 < 61s) {
        // What the thread does: pass, then wait the pause the pass asks for.
        const milliseconds pause = watch.pass(now);
        ASSERT_EQ(watch.quietSince(), now);
        now += pause;
        if (c.broker.arrival && since_start() >= *c.broker.arrival && !last_arrival.get()) {
            last_arrival.set(t0 + *c.broker.arrival);
        }
        if (c.broker.lost && since_start() >= *c.broker.lost) {
            connected = false;
        }
    }

    EXPECT_THAT(questions, ElementsAreArray(c.questions));
    if (c.frozen) {
        EXPECT_THAT(frozen, ElementsAre(*c.frozen));
        EXPECT_THAT(causes, ElementsAre("代理在 20 秒内没有应答（连接已挂起）"));
    } else {
        EXPECT_THAT(frozen, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchRules,
    ::testing::Values(
        // Asked 20 s after the start, answered at the first look; again 20 s after that look.
        WatchCase{"AnsweringBroker", {true, 0ms, {}, {}}, {20000ms, 40050ms, 60100ms}, {}},
        WatchCase{"AnswerJustInTime", {true, 20000ms, {}, {}}, {20000ms, 60000ms}, {}},
        WatchCase{"SilentBrokerIsFrozen", {true, {}, {}, {}}, {20000ms}, 40000ms},
        // Delivering while the answer is late: busy, asked again an interval later.
        WatchCase{"DeliveringBrokerIsBusy", {true, {}, 25000ms, {}}, {20000ms, 60000ms}, {}},
        // What arrived before the question says nothing about the broker since.
        WatchCase{"ArrivalBeforeTheQuestion", {true, {}, 19500ms, {}}, {20000ms}, 40000ms},
        // Lost while the answer is awaited: the library reports that loss, not the watch.
        WatchCase{"LostWhileWaiting", {true, {}, {}, 30000ms}, {20000ms}, {}},
        WatchCase{"NoConnectionNoQuestion", {false, {}, {}, {}}, {}, {}}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

TEST(WatchPass, MarksItsTimeAndPausesLongWhileIdleShortWhileWaiting) {
    SteadyMark last_arrival;
    MessageSizeBound size_bound;
    int asked = 0;
    BrokerWatch watch(
        acting(
            [&]() -> std::optional<BrokerWatch::Question> {
                ++asked;
                return BrokerWatch::Question{[] { return false; }, [] { return true; }};
            },
            [](const std::string&) {}),
        last_arrival, size_bound);
    watch.setTiming(1s, 1s);
    EXPECT_EQ(watch.quietSince(), std::nullopt);
    const Clock::time_point t0 = Clock::now();
    watch.begin(t0);
    EXPECT_EQ(watch.quietSince(), t0);
    EXPECT_EQ(watch.pass(t0 + 500ms), BrokerWatch::kPass);
    EXPECT_EQ(watch.quietSince(), t0 + 500ms);
    EXPECT_EQ(watch.pass(t0 + 1s), BrokerWatch::kAnswerPoll);
    EXPECT_EQ(watch.pass(t0 + 1500ms), BrokerWatch::kAnswerPoll);
    EXPECT_EQ(watch.pass(t0 + 2s), BrokerWatch::kPass);  // frozen: given up on
    EXPECT_EQ(asked, 1);
}

// Each interval is drawn: a fleet started together asks, and so finds a partitioned broker
// frozen, spread over half an interval instead of within the same pass.
TEST(WatchPass, EachIntervalIsDrawnBetweenThreeQuartersAndFiveQuartersOfIt) {
    const std::vector<std::pair<double, milliseconds>> draws = {
        {0.0, 15000ms}, {0.5, 20000ms}, {0.9999, 24999ms}, {-1.0, 15000ms}, {2.0, 25000ms}};
    for (const auto& [uniform, interval] : draws) {
        EXPECT_EQ(BrokerWatch::drawnInterval(20s, uniform), interval) << uniform;
    }

    SteadyMark last_arrival;
    MessageSizeBound size_bound;
    std::vector<milliseconds> questions;
    Clock::time_point now{};
    BrokerWatch watch(
        acting(
            [&]() -> std::optional<BrokerWatch::Question> {
                questions.push_back(
                    std::chrono::duration_cast<milliseconds>(now - Clock::time_point{}));
                return BrokerWatch::Question{[] { return true; }, [] { return true; }};
            },
            [](const std::string&) {}),
        last_arrival, size_bound);
    const std::vector<double> drawn = {0.0, 1.0, 0.5};
    std::size_t draws_made = 0;
    watch.setIntervalDraw([&] { return drawn[draws_made++ % drawn.size()]; });
    watch.begin(now);
    for (; now < Clock::time_point{} + 61s; now += 50ms) {
        watch.pass(now);
    }
    // Asked 15 s after the start, answered at once, asked 25 s later, then 20 s later.
    EXPECT_THAT(questions, ElementsAre(15000ms, 40050ms, 60100ms));
}

// A broker that answers every question but does not bring the gateway's own message back: the
// subscriptions are renewed at the first miss, the connection made again at the second; a
// message back after the renewal, or anything else arriving, ends the matter.
TEST(WatchPass, ABrokerThatAnswersButDoesNotDeliverIsRenewedThenReconnected) {
    using Step = BrokerWatch::Action;
    const struct {
        const char* name;
        std::optional<milliseconds> delivers_from;  // the own message comes back from then on
        std::optional<milliseconds> other_arrival;  // something else arrives then
        std::optional<milliseconds> connection;     // the controller connects (again) then
        std::vector<std::pair<milliseconds, Step>> steps;
    } cases[] = {
        // Answered at once: the own message has the grace after the answer, not the patience.
        {"never delivers",
         {},
         {},
         {},
         {{25050ms, Step::renew},
          {32100ms, Step::reconnect},
          {57150ms, Step::renew},
          {64200ms, Step::reconnect}}},
        {"delivers after the renewal", 26000ms, {}, {}, {{25050ms, Step::renew}}},
        // What arrives vouches for the question it arrived during, not for later ones.
        {"delivers something else once",
         {},
         22000ms,
         {},
         {{50100ms, Step::renew}, {57150ms, Step::reconnect}}},
        {"delivers", 0ms, {}, {}, {}},
        // The connection made after the reconnection is asked 5 s after it, not an interval.
        {"asked soon after the new connection",
         {},
         {},
         33000ms,
         {{25050ms, Step::renew},
          {32100ms, Step::reconnect},
          {43050ms, Step::renew},
          {50100ms, Step::reconnect}}},
        // A question out on the connection before is abandoned.
        {"a connection while a question is out",
         {},
         {},
         21000ms,
         {{31050ms, Step::renew}, {38100ms, Step::reconnect}, {63150ms, Step::renew}}},
    };
    for (const auto& c : cases) {
        SteadyMark last_arrival;
        MessageSizeBound size_bound;
        const Clock::time_point t0{};
        Clock::time_point now = t0;
        std::vector<std::pair<milliseconds, Step>> steps;
        BrokerWatch watch(
            acting(
                [&]() -> std::optional<BrokerWatch::Question> {
                    return BrokerWatch::Question{
                        [] { return true; }, [] { return true; },
                        [&] { return c.delivers_from && now - t0 >= *c.delivers_from; }};
                },
                [](const std::string&) {},
                [&](Step step) {
                    steps.emplace_back(std::chrono::duration_cast<milliseconds>(now - t0), step);
                }),
            last_arrival, size_bound);
        watch.begin(now);
        for (; now < t0 + 70s; now += 50ms) {
            if (c.other_arrival && now - t0 == *c.other_arrival) {
                last_arrival.set(now);
            }
            if (c.connection && now - t0 == *c.connection) {
                watch.connected(now);
            }
            watch.pass(now);
        }
        EXPECT_EQ(steps, c.steps) << c.name;
    }
}

TEST(WatchPass, AMoveToAnotherBrokerRenewsTheSubscriptionsOnceTenSecondsLater) {
    SteadyMark last_arrival;
    MessageSizeBound size_bound;
    const Clock::time_point t0{};
    std::vector<milliseconds> renewals;
    Clock::time_point now = t0;
    BrokerWatch watch(
        acting([]() -> std::optional<BrokerWatch::Question> { return std::nullopt; },
               [](const std::string&) {},
               [&](Action action) {
                   ASSERT_EQ(action, Action::renew_after_move);
                   renewals.push_back(std::chrono::duration_cast<milliseconds>(now - t0));
               }),
        last_arrival, size_bound);
    watch.begin(now);
    for (; now < t0 + 40s; now += 50ms) {
        if (now == t0 + 3s || now == t0 + 20s) {
            watch.movedTo(now);
        }
        if (now == t0 + 25s) {
            watch.connected(now);  // a reconnection to the same broker: no move
        }
        watch.pass(now);
    }
    EXPECT_THAT(renewals, ElementsAre(13000ms, 30000ms));
}

// The decisions themselves, without an owner acting on them: what a pass returns at each time.
TEST(WatchDecisions, AreValuesTheOwnerActsOn) {
    SteadyMark last_arrival;
    MessageSizeBound size_bound;
    BrokerWatch watch({}, last_arrival, size_bound);
    std::optional<std::string> stuck;
    watch.setStuckCheck([&](Clock::time_point) { return stuck; });
    const Clock::time_point t0{};
    const auto unanswered = [] {
        return BrokerWatch::Question{[] { return false; }, [] { return true; }};
    };
    const auto answered_undelivered = [] {
        return BrokerWatch::Question{[] { return true; }, [] { return true; },
                                     [] { return false; }};
    };
    using Decision = BrokerWatch::Decision;
    const std::string frozen = "代理在 20 秒内没有应答（连接已挂起）";
    watch.begin(t0);
    EXPECT_EQ(watch.decide(t0 + 1s), (Decision{Action::none, {}, BrokerWatch::kPass}));
    EXPECT_EQ(watch.decide(t0 + 20s), (Decision{Action::ask, {}, BrokerWatch::kAnswerPoll}));
    EXPECT_EQ(watch.asked(unanswered(), t0 + 20s), BrokerWatch::kAnswerPoll);
    EXPECT_EQ(watch.decide(t0 + 30s), (Decision{Action::none, {}, BrokerWatch::kAnswerPoll}));
    EXPECT_EQ(watch.decide(t0 + 40s), (Decision{Action::drop, frozen, BrokerWatch::kPass}));
    // No question could go out: the next is due an interval later.
    EXPECT_EQ(watch.decide(t0 + 60s).action, Action::ask);
    EXPECT_EQ(watch.asked(std::nullopt, t0 + 60s), BrokerWatch::kPass);
    EXPECT_EQ(watch.decide(t0 + 79s).action, Action::none);
    // Answered, the own message missing: renew, then reconnect.
    EXPECT_EQ(watch.decide(t0 + 80s).action, Action::ask);
    watch.asked(answered_undelivered(), t0 + 80s);
    EXPECT_EQ(watch.decide(t0 + 80s).action, Action::none);
    EXPECT_EQ(watch.decide(t0 + 85s).action, Action::renew);
    EXPECT_EQ(watch.decide(t0 + 87s).action, Action::ask);
    watch.asked(answered_undelivered(), t0 + 87s);
    EXPECT_EQ(watch.decide(t0 + 87s).action, Action::none);
    EXPECT_EQ(watch.decide(t0 + 92s).action, Action::reconnect);
    // A subscription never answered: a drop with the owner's cause, before anything else.
    stuck = "没有 SUBACK";
    EXPECT_EQ(watch.decide(t0 + 93s), (Decision{Action::drop, "没有 SUBACK", BrokerWatch::kPass}));
    stuck.reset();
    // A move to another broker: the renewal kRenewalAfterMove later, once, at once.
    watch.movedTo(t0 + 95s);
    EXPECT_EQ(watch.decide(t0 + 104s).action, Action::none);
    EXPECT_EQ(watch.decide(t0 + 105s),
              (Decision{Action::renew_after_move, {}, std::chrono::milliseconds(0)}));
    EXPECT_EQ(watch.decide(t0 + 106s).action, Action::none);
}

// Refused publishes and passes, in seconds since the start; the lines they cause.
struct DropEvent {
    int at_s;
    bool refused;  // a publish refused, else a pass
};

struct DropCase {
    const char* name;
    std::vector<DropEvent> events;
    std::vector<std::string> lines;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

const char kNow[] =
    "错误：发布消息时发生异常 - 队列已满（1 条消息未能发送，此类消息每 10 秒报告一次）";
std::string counted(int n) {
    return "错误：发布消息时发生异常 - 消息队列已满（" + std::to_string(n) + " 条消息未能发送）";
}

class DropLines : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropLines, AtMostOneLineEveryTenSeconds) {
    const DropCase& c = GetParam();
    test_support::OutputCapture capture;
    SteadyMark last_arrival;
    MessageSizeBound size_bound;
    BrokerWatch watch(acting([] { return std::nullopt; }, [](const std::string&) {}), last_arrival,
                      size_bound);
    const Clock::time_point t0 = Clock::now();
    watch.begin(t0);
    for (const DropEvent& e : c.events) {
        const Clock::time_point at = t0 + std::chrono::seconds(e.at_s);
        if (e.refused) {
            watch.publishRefused(at, "队列已满");
        } else {
            watch.pass(at);
        }
    }
    EXPECT_THAT(capture.err.lines(), ElementsAreArray(c.lines));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropLines,
    ::testing::Values(
        DropCase{"OneRefusalOneLine", {{0, true}, {1, false}, {30, false}}, {kNow}},
        DropCase{"AFloodCountedAtTheNextDuePass",
                 {{0, true}, {1, true}, {2, true}, {3, true}, {5, false}, {10, false}, {11, false}},
                 {kNow, counted(3)}},
        DropCase{"CountedSinceTheLastLine",
                 {{0, true}, {1, true}, {10, false}, {15, true}, {19, false}, {20, false}},
                 {kNow, counted(1), counted(1)}},
        DropCase{"QuietForAnIntervalThenALineAtOnce",
                 {{0, true}, {1, true}, {10, false}, {25, true}},
                 {kNow, counted(1), kNow}},
        DropCase{"NothingDroppedNothingSaid", {{0, false}, {10, false}, {20, false}}, {}}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST(DropLines, TheSizeBoundsCountIsReportedByThePasses) {
    test_support::OutputCapture capture;
    SteadyMark last_arrival;
    MessageSizeBound size_bound(10);
    BrokerWatch watch(acting([] { return std::nullopt; }, [](const std::string&) {}), last_arrival,
                      size_bound);
    const Clock::time_point t0 = Clock::now();
    watch.begin(t0);
    EXPECT_FALSE(size_bound.admits("app2dev/a", 11));  // its own line at once
    EXPECT_FALSE(size_bound.admits("app2dev/b", 12));  // counted
    watch.pass(t0 + 1s);
    ASSERT_EQ(capture.err.lines().size(), 1u);
    watch.pass(t0 + 11s);
    ASSERT_EQ(capture.err.lines().size(), 2u);
    EXPECT_EQ(capture.err.lines()[1],
              "警告：又有 1 条超过 10 字节（GATEWAY_MAX_MESSAGE_BYTES）的消息被丢弃，未解析；"
              "最近一条：主题 \"app2dev/b\"，12 字节。");
}

}  // namespace
