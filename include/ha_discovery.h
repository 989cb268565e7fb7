#pragma once

// Home Assistant's MQTT discovery for the gateway: the retained config messages that make the
// gateway and its tags appear in Home Assistant without a line of configuration there. Built by
// pure functions from the topics the gateway really publishes: the gateway is a device whose
// diagnostic sensors read the health message, each tag a device of its own (linked to the
// gateway) whose tracker, x and y sensors and presence read the tag's stream message; every
// entity is available while the gateway's status says online.
//
// Topics: <prefix>/<component>/<node id>/<object id>/config, where the node id is the gateway's
// ("positioning_gateway_<device id>") and the object id names the entity ("crc_errors",
// "tag_3_x"); the unique_id is "<node id>_<object id>", the same at every start.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct HaDiscoveryTopics {
    std::string prefix;      // GATEWAY_HA_PREFIX, "homeassistant"
    std::string device_id;   // as the gateway's own topics carry it
    std::string version;     // the gateway's software version
    std::string status;      // the gateway's status topic: the availability of every entity
    std::string health;      // the health message's topic; empty: no gateway sensors
    std::string tag_prefix;  // the stream's "positioning/<id>/tags/"; empty: no tag entities
};

struct HaConfig {
    std::string topic;
    std::string payload;  // compact JSON; empty: the config is removed

    bool operator==(const HaConfig&) const = default;
};

// "positioning_gateway_<device id>" with every character other than a letter, digit, '_' or
// '-' replaced by '_' (Home Assistant takes no other in a node id), and then, so that two
// identifiers that differ only there stay apart, '_' and 8 hex digits of the identifier's hash.
std::string haNodeId(std::string_view device_id);

// The gateway's device and its diagnostic sensors (none without the health topic).
std::vector<HaConfig> haGatewayConfigs(const HaDiscoveryTopics& topics);

// Tag `tag`'s device: its tracker, its x and y sensors and its presence (none without the
// stream).
std::vector<HaConfig> haTagConfigs(const HaDiscoveryTopics& topics, int tag);

// The tags whose configs `announced` (config topics) holds.
std::set<int> haAnnouncedTags(const HaDiscoveryTopics& topics,
                              const std::vector<std::string>& announced);

// The topic Home Assistant says "online" on when it (re)starts: "<prefix>/status".
std::string haBirthTopic(const std::string& prefix);

// Whether a message on the birth topic says Home Assistant is (back) online.
bool haBirthSaysOnline(std::string_view payload);

// What one connection publishes: with discovery on, `current` (the configs of the gateway and of
// every tag that reported or was announced before); the topics announced before that are not
// among them (another prefix, a stream switched off) are removed with empty retained configs.
// With discovery off, every topic announced before is removed.
std::vector<HaConfig> haConnectionMessages(bool enabled, const std::vector<HaConfig>& current,
                                           const std::vector<std::string>& announced_before);

// The announced topics kept across restarts: one topic a line.
std::string haRenderAnnounced(const std::vector<std::string>& topics);
std::vector<std::string> haParseAnnounced(std::string_view text);
