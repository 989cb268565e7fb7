// The topic filter walk that decides which registered callbacks an arriving message reaches.

#include <gtest/gtest.h>

#include <string>

#include "subscription_registry.h"

// Hands both strings unchanged to the registry's own walk, so the table tests the real matcher and
// not a copy of it.
struct TopicFilterProbe {
    static bool matches(const std::string& sub, const std::string& topic) {
        return SubscriptionRegistry::matches(sub, topic);
    }
};

namespace {

struct FilterCase {
    const char* sub;
    const char* topic;
    bool matches;
    // The level-based rule of MQTT 3.1.1 would answer the other way: the walk compares
    // character by character, and these are the answers the gateway gives.
    bool differs_from_mqtt_levels;
};

// Wildcards are special by position. A final + needs at least one character, so "a/+" rejects
// "a/", yet between slashes it accepts an empty level, as "a/+/c" does with "a//c". A + after
// other text still works: "a+" takes "ab". "a/#" also matches its parent "a". Topics starting with
// $ get no exception, so "#" takes "$SYS/x".
const FilterCase kCases[] = {
    {"ser2dev/D1", "ser2dev/D1", true, false},
    {"ser2dev/D1", "ser2dev/D2", false, false},
    {"ser2dev/D1", "ser2dev/D1/x", false, false},
    {"ser2dev/D1", "ser2dev", false, false},
    {"A/b", "a/b", false, false},
    {"a/b/", "a/b", false, false},
    {"a/b", "a/b/", false, false},
    {"a/+", "a/b", true, false},
    {"a/+", "a/b/c", false, false},
    {"a/+", "a/", false, true},
    {"a/+/c", "a/bbb/c", true, false},
    {"a/+/c", "a//c", true, false},
    {"+", "a", true, false},
    {"+", "a/b", false, false},
    {"+", "/a", false, false},
    {"+/+", "/a", true, false},
    {"+/+", "a/", false, true},
    {"+", "+a", false, true},
    {"a+", "ab", true, true},
    {"a+/c", "ab/c", true, true},
    {"+x", "abx", false, false},
    {"#", "a/b/c", true, false},
    {"#", "/a", true, false},
    {"#", "#a", false, true},
    {"a/#", "a", true, false},
    {"a/#", "a/b/c", true, false},
    {"a/#", "a/", false, true},
    {"a/#", "ab", false, false},
    {"a/b/#", "a/b", true, false},
    {"a/b/#", "a/b/", false, true},
    {"+/#", "a", true, false},
    {"a#", "abc", true, true},
    {"a/#/b", "a/x/b", false, false},
    {"a/#/b", "a/#/b", true, true},
    {"#", "$SYS/x", true, true},
    {"+/x", "$SYS/x", true, true},
    {"", "", true, false},
    {"", "a", false, false},
    {"/#", "", true, false},
    {"#", "", false, false},
    {"+", "", false, false},
};

// The expected values pin the present answers, including those marked as differing from MQTT. A
// change that brings the walk closer to the standard will fail here and alters which callbacks
// fire.
TEST(TopicFilter, WalksFilterAndTopicCharacterByCharacter) {
    // The differs flag only adds a note to the failure message; no expectation checks it.
    for (const auto& c : kCases) {
        EXPECT_EQ(TopicFilterProbe::matches(c.sub, c.topic), c.matches)
            << "filter \"" << c.sub << "\", topic \"" << c.topic << "\""
            << (c.differs_from_mqtt_levels ? " (differs from the MQTT level rule)" : "");
    }
}

}  // namespace
