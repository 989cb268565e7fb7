#pragma once

// Where the gateway may send the answer to a request that names a Response Topic (MQTT 5), and
// whether the answer fits the broker's Maximum Packet Size. The topic comes from whoever
// published the request: without these rules a requester chooses where the gateway publishes
// (a command topic, another gateway's answers, the status topic the map reads) and how large the
// packet is (a packet beyond the broker's bound costs the connection). Pure functions, no broker
// and no output, so that each rule can be tested case by case.

#include <cstddef>
#include <string>
#include <vector>

#include "command_rules.h"

namespace response_topic_rule {

// The roots whose topics belong to the gateways (commands, requests, answers, the stream, the
// health, the zones, the probe) or to what listens to them (Home Assistant's discovery and its
// status, which makes every gateway publish its configurations again).
extern const char* const kGatewayRoots[4];

enum class Refusal {
    none,
    malformed,          // not a topic the broker takes, or a wildcard (check_topic)
    gateway_namespace,  // under one of kGatewayRoots
    status_topic,       // the status topic of this gateway or of any gateway named by the pattern
    system_topic,       // begins with '$' (the broker's own)
    not_listed,         // outside the prefixes the site allows
};

struct Rule {
    // GATEWAY_STATUS_TOPIC as set, with "{id}" standing for any device identifier; empty: none.
    std::string status_pattern;
    // Further topics of this gateway's own that no answer may take (its health topic, say).
    std::vector<std::string> own_topics;
    // GATEWAY_RESPONSE_TOPIC_PREFIXES: when not empty, only topics starting with one of these.
    std::vector<std::string> allowed_prefixes;
};

Refusal check(const Rule& rule, const std::string& topic);

// The refusal in words, for the lines.
const char* describe(Refusal refusal);

// Whether `topic` falls under the status pattern (its text before "{id}", something, its text
// after; the topic itself when there is no "{id}").
bool matches_status_pattern(const std::string& pattern, const std::string& topic);

// GATEWAY_RESPONSE_TOPIC_PREFIXES: comma-separated prefixes, each a non-empty text a topic can
// start with (no wildcard, no '$' at its start, nothing check_topic refuses). Empty text: no
// prefixes. False when one of them is no such prefix; `bad` then holds it.
bool parse_prefixes(const std::string& text, std::vector<std::string>& prefixes, std::string& bad);

}  // namespace response_topic_rule
