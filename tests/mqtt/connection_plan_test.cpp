// The attempts of one pass over the broker list as a table of how each attempt ended: which
// server and version come next, and when the pass is over.

#include "connection_plan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <vector>

#include "protocol_version.h"

namespace {

constexpr int k5 = kMqttVersion5;
constexpr int k311 = kMqttVersion311;

// One row of the table: the end handed to `next()`, and the step that must come back for it.
struct Turn {
    AttemptEnd end;
    std::optional<ConnectionStep> then;  // the step that follows; none: the pass is over
};

struct PlanCase {
    const char* name;
    // Indexed by server, so its size is also the number of servers the plan is given.
    std::vector<int> versions;  // what the version policy gives each server at the start
    // Matters only for `version_refused`. After `closed_on_5` the entry in `versions` stays as it
    // is, and the 3.1.1 retry shows only in the returned step, whose third member is then true.
    bool falls_back;            // a refusal of 5 turns the policy to 3.1.1 for that server
    ConnectionStep first;
    std::vector<Turn> turns;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `PlanCase`; a case is then printed by its name instead of its raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, AttemptByAttempt) {
    const PlanCase& c = GetParam();
    // A working copy, because the parameter is const and a fallback rewrites an entry.
    std::vector<int> versions = c.versions;
    // Captured by reference so that the plan reads a fallback made in the loop below; a captured
    // copy would go on answering 5. `versions` must therefore outlive `plan`.
    ConnectionPlan plan(versions.size(), [&versions](std::size_t k) { return versions[k]; });
    std::optional<ConnectionStep> step = plan.first();
    ASSERT_EQ(step, c.first);
    int k = 0;
    for (const Turn& turn : c.turns) {
        // A row left over after the pass has ended stops the test here, before `step->server`
        // would read an empty optional.
        ASSERT_TRUE(step) << "turn " << k;
        // This has to come before `next()`, which can only return the same server on 3.1.1 if the
        // lowered version is already in place.
        if (turn.end == AttemptEnd::version_refused && c.falls_back) {
            versions[step->server] = k311;  // what the policy's fallBack does
        }
        step = plan.next(turn.end);
        EXPECT_EQ(step, turn.then) << "turn " << k;
        ++k;
    }
}

// In `BothVersionsFailingGoesOnToTheNextServer`, server 0 closes on 5 and is retried as {0, 3.1.1,
// true}; closing again moves on to {1, 5}, since a server gets that retry once. A case may also
// stop before its pass is over, as `ARefusalThePolicyDoesNotFollowGoesOn` does with a step still
// pending.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plan,
    ::testing::Values(
        PlanCase{"OneServerConnects", {k5}, true, {0, k5}, {{AttemptEnd::connected, {}}}},
        PlanCase{"EachServerInTurnUntilOneConnects",
                 {k5, k5, k5},
                 true,
                 {0, k5},
                 {{AttemptEnd::failed, ConnectionStep{1, k5}},
                  {AttemptEnd::failed, ConnectionStep{2, k5}},
                  {AttemptEnd::connected, {}}}},
        PlanCase{"EveryServerFailsOnce",
                 {k5, k5},
                 true,
                 {0, k5},
                 {{AttemptEnd::failed, ConnectionStep{1, k5}}, {AttemptEnd::failed, {}}}},
        PlanCase{
            "ARefusalOfFiveTriesThreeOneOneAtOnce",
            {k5, k5},
            true,
            {0, k5},
            {{AttemptEnd::version_refused, ConnectionStep{0, k311}}, {AttemptEnd::connected, {}}}},
        PlanCase{"ARefusalOfThreeOneOneTooGoesOn",
                 {k5, k5},
                 true,
                 {0, k5},
                 {{AttemptEnd::version_refused, ConnectionStep{0, k311}},
                  {AttemptEnd::version_refused, ConnectionStep{1, k5}},
                  {AttemptEnd::failed, {}}}},
        PlanCase{"ARefusalThePolicyDoesNotFollowGoesOn",  // GATEWAY_MQTT_VERSION=5
                 {k5, k5},
                 false,
                 {0, k5},
                 {{AttemptEnd::version_refused, ConnectionStep{1, k5}}}},
        PlanCase{"AFiveClosedUnansweredTriesThreeOneOneOnce",
                 {k5, k5},
                 true,
                 {0, k5},
                 {{AttemptEnd::closed_on_5, ConnectionStep{0, k311, true}},
                  {AttemptEnd::connected, {}}}},
        PlanCase{"BothVersionsFailingGoesOnToTheNextServer",
                 {k5, k5},
                 true,
                 {0, k5},
                 {{AttemptEnd::closed_on_5, ConnectionStep{0, k311, true}},
                  {AttemptEnd::closed_on_5, ConnectionStep{1, k5}},
                  {AttemptEnd::closed_on_5, ConnectionStep{1, k311, true}},
                  {AttemptEnd::failed, {}}}},
        PlanCase{"AServerOnThreeOneOneAlreadyIsNotTriedTwice",
                 {k311, k5},
                 true,
                 {0, k311},
                 {{AttemptEnd::closed_on_5, ConnectionStep{1, k5}},
                  {AttemptEnd::version_refused, ConnectionStep{1, k311}},
                  {AttemptEnd::connected, {}}}},
        PlanCase{"NoEndInTimeEndsThePass",
                 {k5, k5, k5},
                 true,
                 {0, k5},
                 {{AttemptEnd::failed, ConnectionStep{1, k5}}, {AttemptEnd::out_of_time, {}}}}));

TEST(Plan, AnEmptyListHasNoAttempt) {
    // The callback would give a version for any index, so only the count of 0 can make `first()`
    // come back empty.
    ConnectionPlan plan(0, [](std::size_t) { return k5; });
    EXPECT_EQ(plan.first(), std::nullopt);
}

}  // namespace
