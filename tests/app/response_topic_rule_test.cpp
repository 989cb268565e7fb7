/*
 * Checks which topics a requester may name for its answers. check() gives one Refusal per topic
 * from a Rule that holds the status pattern, the gateway's own topics and an optional list of
 * allowed prefixes. The tables fix the order of the reasons as well: a topic in a gateway
 * namespace is reported as such even if the status pattern or a listed prefix also fits it. The
 * other tests cover the pattern match alone, the parsing of the prefix setting and the words for
 * each refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "response_topic_rule.h"

namespace {

using response_topic_rule::Refusal;

struct TopicCase {
    std::string topic;
    Refusal refusal;
};

// The package's status pattern, with the health topic of this gateway.
response_topic_rule::Rule packaged_rule() {
    response_topic_rule::Rule rule;
    // This pattern lies under positioning/, so its topics are refused as gateway_namespace and
    // status_topic never shows with this rule. The pattern test below uses other roots for that
    // reason.
    rule.status_pattern = "positioning/{id}/status";
    rule.own_topics = {"positioning/gw-1/status", "positioning/gw-1/health"};
    return rule;
}

TEST(ResponseTopicRule, EveryGatewayNamespaceTheStatusAndTheBrokersOwnAreRefused) {
    // A namespace is matched by whole levels from the start of the topic: "ser2dev" and "ser2dev/"
    // fall under it, "ser2devx/1" and "my/positioning/gw-1" do not. The NUL case needs an explicit
    // length, as the literal would otherwise end at the NUL. 65536 bytes is one more than the
    // two-byte length of an MQTT string can express.
    const TopicCase cases[] = {
        {"answers/app-1", Refusal::none},
        {"apps/a/b/c", Refusal::none},
        {"ser2devx/1", Refusal::none},  // another root that only starts alike
        {"my/positioning/gw-1", Refusal::none},
        {"ser2dev/gw-1", Refusal::gateway_namespace},
        {"ser2dev/gw-2", Refusal::gateway_namespace},
        {"ser2dev", Refusal::gateway_namespace},
        {"ser2dev/", Refusal::gateway_namespace},
        {"app2dev/A", Refusal::gateway_namespace},
        {"positioning/gw-1", Refusal::gateway_namespace},
        {"positioning/gw-2", Refusal::gateway_namespace},
        {"positioning/gw-1/status", Refusal::gateway_namespace},
        {"positioning/gw-1/health", Refusal::gateway_namespace},
        {"positioning/gw-1/probe", Refusal::gateway_namespace},
        {"positioning/gw-1/zones/dock", Refusal::gateway_namespace},
        {"homeassistant/status", Refusal::gateway_namespace},
        {"homeassistant/sensor/x/config", Refusal::gateway_namespace},
        {"$SYS/broker/uptime", Refusal::system_topic},
        {"$share/g/answers", Refusal::system_topic},
        {"answers/+", Refusal::malformed},
        {"answers/#", Refusal::malformed},
        {"", Refusal::malformed},
        {std::string("a\0b", 3), Refusal::malformed},
        {std::string(65536, 'a'), Refusal::malformed},
    };
    const response_topic_rule::Rule rule = packaged_rule();
    for (const TopicCase& c : cases) {
        // The topic is cut to 40 characters so that a failure on the longest one stays readable.
        EXPECT_EQ(response_topic_rule::check(rule, c.topic), c.refusal) << c.topic.substr(0, 40);
    }
}

TEST(ResponseTopicRule, AStatusPatternOutsideTheNamespacesCoversEveryGateway) {
    struct PatternCase {
        std::string pattern;
        std::string topic;
        bool matches;
    };
    // {id} stands for at least one character and may span levels, as a/b shows. The text around it
    // has to fit the whole topic, so a further "/x" or a lost "/status" is no match. An empty
    // pattern matches nothing, so an unset status topic refuses nothing.
    const PatternCase cases[] = {
        {"site-3/gateways/{id}/status", "site-3/gateways/gw-1/status", true},
        {"site-3/gateways/{id}/status", "site-3/gateways/gw-2/status", true},
        {"site-3/gateways/{id}/status", "site-3/gateways/a/b/status", true},
        {"site-3/gateways/{id}/status", "site-3/gateways//status", false},  // no identifier
        {"site-3/gateways/{id}/status", "site-3/gateways/gw-1/status/x", false},
        {"site-3/gateways/{id}/status", "site-3/gateways/gw-1", false},
        {"site-3/{id}", "site-3/gw-1", true},
        {"{id}/status", "gw-1/status", true},
        {"{id}/{id}/status", "gw-1/gw-1/status", true},
        {"site-3/status", "site-3/status", true},  // one topic, no identifier
        {"site-3/status", "site-3/status2", false},
        {"", "anything", false},
    };
    for (const PatternCase& c : cases) {
        EXPECT_EQ(response_topic_rule::matches_status_pattern(c.pattern, c.topic), c.matches)
            << c.pattern << " " << c.topic;
        // The rule holds the pattern alone, and none of these topics is malformed or in a gateway
        // namespace. No other reason can hide status_topic, so check() has to agree with the
        // matcher.
        response_topic_rule::Rule rule;
        rule.status_pattern = c.pattern;
        EXPECT_EQ(response_topic_rule::check(rule, c.topic) == Refusal::status_topic, c.matches)
            << c.pattern << " " << c.topic;
    }
}

TEST(ResponseTopicRule, ListedPrefixesRestrictFurtherAndNeverWiden) {
    response_topic_rule::Rule rule = packaged_rule();
    // An empty list, as in packaged_rule(), sets no limit; once filled, a topic has to start with
    // one of the entries. The comparison is by plain text, so "answers" without its slash is not
    // listed.
    rule.allowed_prefixes = {"answers/", "apps/line-2/", "ser2dev/"};
    const TopicCase cases[] = {
        {"answers/app-1", Refusal::none},
        {"apps/line-2/x", Refusal::none},
        {"apps/line-1/x", Refusal::not_listed},
        {"answers", Refusal::not_listed},
        {"ser2dev/gw-1", Refusal::gateway_namespace},  // listed, and refused all the same
        {"$SYS/x", Refusal::system_topic},
    };
    for (const TopicCase& c : cases) {
        EXPECT_EQ(response_topic_rule::check(rule, c.topic), c.refusal) << c.topic;
    }
}

TEST(ResponseTopicRule, ThePrefixSettingIsACommaSeparatedListOfTopicStarts) {
    struct PrefixCase {
        std::string text;
        bool ok;
        std::vector<std::string> prefixes;
        std::string bad;
    };
    // An empty entry fails with bad left empty, since there is no text to show, while a wildcard,
    // a leading $ or a control character is named in bad. One bad entry discards the whole list:
    // "a,#" does not keep "a".
    const PrefixCase cases[] = {
        {"", true, {}, ""},
        {"answers/", true, {"answers/"}, ""},
        {"answers/,apps/", true, {"answers/", "apps/"}, ""},
        {"answers/,", false, {}, ""},
        {",answers/", false, {}, ""},
        {"answers/+", false, {}, "answers/+"},
        {"a,#", false, {}, "#"},
        {"$SYS/", false, {}, "$SYS/"},
        {"a\x01", false, {}, "a\x01"},
    };
    for (const PrefixCase& c : cases) {
        // Filled beforehand to show that the parser replaces the old contents, on failure and for
        // an empty text too.
        std::vector<std::string> prefixes{"left over"};
        std::string bad;
        EXPECT_EQ(response_topic_rule::parse_prefixes(c.text, prefixes, bad), c.ok) << c.text;
        EXPECT_EQ(prefixes, c.prefixes) << c.text;
        EXPECT_EQ(bad, c.bad) << c.text;
    }
}

TEST(ResponseTopicRule, EveryRefusalHasItsWords) {
    // 未知原因 must not come back for a named value. The list is written by hand, so a new Refusal has
    // to be added here to be covered.
    for (const Refusal refusal :
         {Refusal::none, Refusal::malformed, Refusal::gateway_namespace, Refusal::status_topic,
          Refusal::system_topic, Refusal::not_listed}) {
        EXPECT_STRNE(response_topic_rule::describe(refusal), "未知原因");
    }
}

}  // namespace
