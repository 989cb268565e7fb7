// The registry of topic filters without a broker: which callbacks a message reaches (with and
// without the subscription identifiers of MQTT 5), the identifiers each filter keeps, the grants
// and the requests never answered.

#include "subscription_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = SubscriptionRegistry::Clock;

// One incoming message copy and the callbacks it should run. An empty list of identifiers stands
// for a 3.1.1 delivery, where matching the topic alone decides.
struct DispatchCase {
    const char* name;
    const char* topic;
    std::vector<std::string> through;  // filters whose identifiers the copy names
    std::vector<std::string> reached;  // in the order registered below
};

TEST(SubscriptionRegistry, AMessageReachesEachMatchingFilterOncePerCopy) {
    const std::vector<std::string> registered = {"app2dev/+", "app2dev/A1", "ser2dev/#"};
    const DispatchCase cases[] = {
        {"3.1.1: every matching filter", "app2dev/A1", {}, {"app2dev/+", "app2dev/A1"}},
        {"5: the copy of one subscription", "app2dev/A1", {"app2dev/A1"}, {"app2dev/A1"}},
        {"5: the copy of the other", "app2dev/A1", {"app2dev/+"}, {"app2dev/+"}},
        {"5: one copy naming both",
         "app2dev/A1",
         {"app2dev/+", "app2dev/A1"},
         {"app2dev/+", "app2dev/A1"}},
        {"no filter matches", "positioning/D1", {}, {}},
        {"a level and below", "ser2dev/D1/x", {}, {"ser2dev/#"}},
    };
    for (const DispatchCase& c : cases) {
        // A fresh registry for each case keeps the identifiers and callbacks of one case out of
        // the next.
        SubscriptionRegistry registry;
        std::vector<std::string> reached;
        for (const std::string& filter : registered) {
            registry.add(filter, 1,
                         [&reached, filter](const std::string& topic, const std::string& payload) {
                             EXPECT_EQ(payload, "p");
                             EXPECT_FALSE(topic.empty());
                             reached.push_back(filter);
                         });
        }
        std::vector<std::uint32_t> through;
        for (const std::string& filter : c.through) {
            // The registry chooses the identifiers itself, so a case names filters and they are
            // translated here, after registration.
            through.push_back(registry.identifier(filter).value());
        }
        // The result tells whether a callback was reached: false for positioning/D1, which none of
        // the three filters matches.
        EXPECT_EQ(registry.dispatch(c.topic, "p", through), !c.reached.empty()) << c.name;
        // Sorting leaves the order of the callbacks open. The expected lists must therefore be in
        // sorted order, as they are: '+' comes before 'A'.
        std::sort(reached.begin(), reached.end());
        EXPECT_EQ(reached, c.reached) << c.name;
    }
}

TEST(SubscriptionRegistry, IdentifiersAreOwnSharedByABatchAndKeptWhileRegistered) {
    SubscriptionRegistry registry;
    registry.add("a", 0, {});
    registry.add("b", 1, {});
    const std::uint32_t a = registry.identifier("a").value();
    // MQTT 5 does not allow 0 as a subscription identifier.
    EXPECT_NE(a, 0U);
    EXPECT_NE(registry.identifier("b").value(), a);
    registry.add("a", 2, {});  // a new callback or QoS keeps the identifier
    EXPECT_EQ(registry.identifier("a").value(), a);
    // A SUBSCRIBE packet carries at most one identifier for all its filters, so filters asked for
    // together have to share it.
    const std::uint32_t batch = registry.addShared({"c", "d"}, 1, {});
    EXPECT_EQ(registry.identifier("c").value(), batch);
    EXPECT_EQ(registry.identifier("d").value(), batch);
    // Four, for a, b, c and d: adding "a" a second time replaced its entry.
    EXPECT_EQ(registry.size(), 4U);
    registry.remove("a");
    EXPECT_FALSE(registry.identifier("a").has_value());
    EXPECT_EQ(registry.size(), 3U);
    std::vector<std::pair<std::string, int>> filters = registry.filters();
    std::sort(filters.begin(), filters.end());
    EXPECT_EQ(filters, (std::vector<std::pair<std::string, int>>{{"b", 1}, {"c", 1}, {"d", 1}}));
}

// A grant belongs to a connection and to a registered filter, so either one ending must end it.
TEST(SubscriptionRegistry, GrantsHoldForRegisteredFiltersUntilTheConnectionEnds) {
    SubscriptionRegistry registry;
    registry.add("a", 0, {});
    EXPECT_TRUE(registry.grant("a"));
    EXPECT_FALSE(registry.grant("gone"));  // an answer after the filter was removed again
    EXPECT_TRUE(registry.isGranted("a"));
    EXPECT_FALSE(registry.isGranted("gone"));
    registry.connectionEnded();
    EXPECT_FALSE(registry.isGranted("a"));
    // Granted anew so that the removal has a grant to take away; after connectionEnded the last
    // check would hold even if remove left grants alone.
    registry.grant("a");
    registry.remove("a");
    EXPECT_FALSE(registry.isGranted("a"));
}

// Times are given as ages counted back from one fixed now, so a larger value is an earlier moment.
struct UnansweredCase {
    const char* name;
    Clock::duration asked_ago;
    bool answered;
    std::optional<Clock::duration> delivered_ago;  // the broker's last delivery
    bool found;
};

// The limit is inclusive: with a patience of 30 s, a request 29 s old is not found and one 30 s
// old is. A delivery counts only if it came after the request: for one made 60 s ago, a delivery
// 10 s ago clears it and one 61 s ago does not.
TEST(SubscriptionRegistry, ARequestUnansweredForThePatienceIsFoundOnce) {
    const Clock::time_point now = Clock::time_point() + 1h;
    const UnansweredCase cases[] = {
        {"within the patience", 29s, false, std::nullopt, false},
        {"past the patience", 30s, false, std::nullopt, true},
        {"answered", 60s, true, std::nullopt, false},
        {"the broker delivered since", 60s, false, 10s, false},
        {"the broker delivered before it", 60s, false, 61s, true},
    };
    for (const UnansweredCase& c : cases) {
        SubscriptionRegistry registry;
        registry.requested({"a"}, now - c.asked_ago);
        // If this repeat replaced the first time, the request's age would be 0 and the cases
        // expecting a find would fail.
        registry.requested({"a"}, now);  // the first request's time counts
        if (c.answered) {
            registry.answered({"a"});
        }
        std::optional<Clock::time_point> arrival;
        if (c.delivered_ago) {
            arrival = now - *c.delivered_ago;
        }
        const std::optional<std::string> found = registry.unanswered(now, 30s, arrival);
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(*found, "a");
            // The same call with the same times finds nothing, so being reported once uses the
            // request up.
            EXPECT_FALSE(registry.unanswered(now, 30s, arrival).has_value()) << c.name;
        }
    }
}

}  // namespace
