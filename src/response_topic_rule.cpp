/*
 * Decides whether a topic may be used for responses, keeping them out of the gateway's own topics
 * and the broker's. check runs from the fixed refusals to the configured ones and returns the
 * first that applies. parse_prefixes turns a comma-separated text into the kind of prefix list
 * check consults last.
 */
#include "response_topic_rule.h"

#include <string_view>

namespace response_topic_rule {

const char* const kGatewayRoots[4] = {"ser2dev", "app2dev", "positioning", "homeassistant"};

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr stops at the end of a shorter text, which then compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// The topic is the root itself or a topic under it.
bool under_root(std::string_view topic, std::string_view root) {
    // The size is tested before the index is used. "ser2dev" and "ser2dev/a" are under the root,
    // "ser2dev2" is not.
    return starts_with(topic, root) && (topic.size() == root.size() || topic[root.size()] == '/');
}

}  // namespace

// With "gw/{id}/status", "gw/7/status" matches and "gw//status" does not, as the identifier needs
// at least one byte. It may hold slashes, so "gw/a/b/status" matches too.
bool matches_status_pattern(const std::string& pattern, const std::string& topic) {
    if (pattern.empty()) {
        return false;
    }
    const std::string placeholder = "{id}";
    const std::size_t at = pattern.find(placeholder);
    if (at == std::string::npos) {
        return topic == pattern;
    }
    // The first "{id}" stands for any identifier; the text after it (later "{id}"s included,
    // which the same identifier fills) must close the topic.
    const std::string_view before(pattern.data(), at);
    const std::string_view after(pattern.data() + at + placeholder.size(),
                                 pattern.size() - at - placeholder.size());
    const std::size_t after_fixed = after.find(placeholder);
    const std::string_view tail = after.substr(0, after_fixed);
    // The size test also keeps the two fixed parts from overlapping and the subtraction at the end
    // from wrapping.
    if (topic.size() <= before.size() + tail.size() || !starts_with(topic, before)) {
        return false;
    }
    if (after_fixed != std::string_view::npos) {
        // Several placeholders: refuse whatever starts like the pattern, the cautious reading.
        return true;
    }
    return std::string_view(topic).substr(topic.size() - tail.size()) == tail;
}

// The allowed prefixes come last, so listing one cannot open a topic of the gateway or the broker.
Refusal check(const Rule& rule, const std::string& topic) {
    if (command_rules::check_topic(topic) != command_rules::TopicProblem::none) {
        return Refusal::malformed;
    }
    if (topic.front() == '$') {
        return Refusal::system_topic;
    }
    for (const char* root : kGatewayRoots) {
        if (under_root(topic, root)) {
            return Refusal::gateway_namespace;
        }
    }
    if (matches_status_pattern(rule.status_pattern, topic)) {
        return Refusal::status_topic;
    }
    for (const std::string& own : rule.own_topics) {
        if (topic == own) {
            return Refusal::status_topic;
        }
    }
    // Without a list, whatever passed the refusals above may be used.
    if (rule.allowed_prefixes.empty()) {
        return Refusal::none;
    }
    for (const std::string& prefix : rule.allowed_prefixes) {
        // A plain comparison of bytes, not of topic levels: "reply" also admits "replyx/1", while
        // "reply/" does not.
        if (starts_with(topic, prefix)) {
            return Refusal::none;
        }
    }
    return Refusal::not_listed;
}

const char* describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::none:
            return "可以使用";
        case Refusal::malformed:
            return "不能用作主题";
        case Refusal::gateway_namespace:
            // The roots are written out here, so a change to kGatewayRoots needs one here too.
            return "属于网关的主题空间 ser2dev/、app2dev/、positioning/ 或 homeassistant/";
        case Refusal::status_topic:
            return "是网关的状态或健康主题";
        case Refusal::system_topic:
            return "以 $ 开头，是代理自己的主题";
        case Refusal::not_listed:
            return "不在 GATEWAY_RESPONSE_TOPIC_PREFIXES 允许的前缀之内";
    }
    return "未知原因";
}

// An empty text is valid and means no restriction. An empty item, as in "a,,b" or "a,", fails the
// whole text: bad receives the item and the list is emptied, so no partial list is left.
bool parse_prefixes(const std::string& text, std::vector<std::string>& prefixes, std::string& bad) {
    prefixes.clear();
    if (text.empty()) {
        return true;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string prefix =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (prefix.empty() || prefix.front() == '$' ||
            command_rules::check_topic(prefix) != command_rules::TopicProblem::none) {
            bad = prefix;
            prefixes.clear();
            return false;
        }
        prefixes.push_back(std::move(prefix));
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

}  // namespace response_topic_rule
