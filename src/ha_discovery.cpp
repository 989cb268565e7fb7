/*
 * Builds the Home Assistant discovery messages for the gateway and its tags, each a config topic
 * with a JSON payload that describes one entity. haGatewayConfigs() and haTagConfigs() take a
 * common body from entity(), add what the kind of entity needs and let config() derive the topic.
 * haConnectionMessages() compares the current topics with those announced before and clears the
 * leftovers; haRenderAnnounced() and haParseAnnounced() convert that list to and from text. The
 * functions work only from their arguments and constant tables, so equal input gives equal topics.
 */
#include "ha_discovery.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// The status message says {"online":true,...} or {"online":false}; Home Assistant compares
// the template's result with its default payloads "online" and "offline".
constexpr const char* kAvailabilityTemplate = "{{ 'online' if value_json.online else 'offline' }}";

// Explicit ASCII ranges keep the result independent of the locale. Each byte of a multi-byte UTF-8
// character fails them, so "é" becomes two underscores in haNodeId().
bool node_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// 32-bit FNV-1a. The result ends up in topics and unique ids, so it must be the same in every run
// and build, which std::hash does not promise.
uint32_t fnv1a(std::string_view text) {
    uint32_t hash = 2166136261U;
    for (const char c : text) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed and give
        // another hash there.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619U;
    }
    return hash;
}

// One diagnostic sensor of the gateway, read from the health message.
struct GatewaySensor {
    // Part of the config topic and of the unique id: changing it makes a new entity and leaves the
    // old topic to be cleared.
    const char* object_id;
    const char* name;
    const char* value_template;
    const char* unit;          // nullptr: none
    const char* device_class;  // nullptr: none
    const char* state_class;   // nullptr: none
};

// Each template path must match a key that healthPayload() writes: value_json.serial.crc_errors is
// member "crc_errors" of its object "serial". With "total_increasing", Home Assistant takes a drop
// in a counter, as after a restart, for a new start from zero.
constexpr std::array<GatewaySensor, 7> kGatewaySensors{{
    {"broker_connections", "Broker connections", "{{ value_json.broker.connections }}", nullptr,
     nullptr, "total_increasing"},
    {"broker_losses", "Broker connections lost", "{{ value_json.broker.losses }}", nullptr, nullptr,
     "total_increasing"},
    {"reports", "Reports", "{{ value_json.serial.reports }}", nullptr, nullptr, "total_increasing"},
    {"crc_errors", "CRC errors", "{{ value_json.serial.crc_errors }}", nullptr, nullptr,
     "total_increasing"},
    {"requests_answered", "Requests answered", "{{ value_json.requests.answered }}", nullptr,
     nullptr, "total_increasing"},
    {"serial_state", "Serial line", "{{ value_json.serial.state }}", nullptr, "enum", nullptr},
    {"memory", "Memory", "{{ value_json.rss_kb }}", "kB", "data_size", "measurement"},
}};

std::string gateway_identifier(const HaDiscoveryTopics& topics) {
    return haNodeId(topics.device_id);
}

std::string tag_identifier(const HaDiscoveryTopics& topics, int tag) {
    return gateway_identifier(topics) + "_tag_" + std::to_string(tag);
}

Json gateway_device(const HaDiscoveryTopics& topics) {
    return Json{{"identifiers", Json::array({gateway_identifier(topics)})},
                {"name", "Positioning gateway " + topics.device_id},
                {"manufacturer", "positioning-gateway"},
                {"model", "Positioning gateway"},
                {"sw_version", topics.version}};
}

// via_device must equal the identifier in gateway_device(); that is how Home Assistant links the
// tag to its gateway.
Json tag_device(const HaDiscoveryTopics& topics, int tag) {
    return Json{{"identifiers", Json::array({tag_identifier(topics, tag)})},
                {"name", "Tag " + std::to_string(tag) + " (" + topics.device_id + ")"},
                {"model", "Positioning tag"},
                {"via_device", gateway_identifier(topics)}};
}

// What every entity carries: its names, its availability, its device.
Json entity(const HaDiscoveryTopics& topics, const std::string& object_id, Json name, Json device) {
    // Device id "gw1" and object id "tag_3_x" give "positioning_gateway_gw1_tag_3_x". Home
    // Assistant recognises an entity by this id across restarts, so it has to stay stable.
    const std::string unique_id = haNodeId(topics.device_id) + "_" + object_id;
    // nlohmann::json turns a list of pairs that start with a string into an object; Json::array
    // marks the place where a real list is meant.
    return Json{
        {"name", std::move(name)},
        {"unique_id", unique_id},
        {"object_id", unique_id},
        {"availability",
         Json::array({Json{{"topic", topics.status}, {"value_template", kAvailabilityTemplate}}})},
        {"device", std::move(device)}};
}

// With prefix "homeassistant", component "sensor", device id "gw1" and object id "tag_3_x" the
// topic is "homeassistant/sensor/positioning_gateway_gw1/tag_3_x/config". Strings in the payload
// must be valid UTF-8, because dump() throws on other bytes.
HaConfig config(const HaDiscoveryTopics& topics, const char* component,
                const std::string& object_id, const Json& payload) {
    return HaConfig{topics.prefix + "/" + component + "/" + haNodeId(topics.device_id) + "/" +
                        object_id + "/config",
                    payload.dump()};
}

}  // namespace

std::string haNodeId(std::string_view device_id) {
    std::string node = "positioning_gateway_";
    bool replaced = false;
    for (const char c : device_id) {
        replaced = replaced || !node_character(c);
        node.push_back(node_character(c) ? c : '_');
    }
    // "a.b" and "a b" both turn into "a_b", so a hash of the original bytes is appended to tell
    // them apart. An id that needed no replacement keeps its plain form, and an empty one gets the
    // hash too.
    if (replaced || device_id.empty()) {
        // Ten characters hold the underscore, eight hex digits and the terminating null.
        std::array<char, 10> hash{};
        std::snprintf(hash.data(), hash.size(), "_%08x", fnv1a(device_id));
        node.append(hash.data());
    }
    return node;
}

std::vector<HaConfig> haGatewayConfigs(const HaDiscoveryTopics& topics) {
    std::vector<HaConfig> configs;
    // These sensors read the health message. Without its topic the list is empty, and
    // haConnectionMessages() then clears any that were announced before.
    if (topics.health.empty()) {
        return configs;
    }
    for (const GatewaySensor& sensor : kGatewaySensors) {
        Json payload = entity(topics, sensor.object_id, sensor.name, gateway_device(topics));
        payload["state_topic"] = topics.health;
        payload["value_template"] = sensor.value_template;
        payload["entity_category"] = "diagnostic";
        if (sensor.unit != nullptr) {
            payload["unit_of_measurement"] = sensor.unit;
        }
        if (sensor.device_class != nullptr) {
            payload["device_class"] = sensor.device_class;
        }
        if (sensor.state_class != nullptr) {
            payload["state_class"] = sensor.state_class;
        }
        // An "enum" sensor accepts only the listed options, so a new serial state name has to be
        // added here as well. The string_view makes this a comparison of text, not of pointers.
        if (std::string_view(sensor.object_id) == "serial_state") {
            payload["options"] = {"opening", "streaming", "silent", "lost"};
        }
        configs.push_back(config(topics, "sensor", sensor.object_id, payload));
    }
    return configs;
}

// Gives four configs for a tag: a tracker, X, Y and presence. They all read one stream topic,
// which is tag_prefix with the number directly behind it, so the prefix must bring its own
// separator: "p/" and 3 give "p/3".
std::vector<HaConfig> haTagConfigs(const HaDiscoveryTopics& topics, int tag) {
    std::vector<HaConfig> configs;
    if (topics.tag_prefix.empty()) {
        return configs;
    }
    const std::string stream = topics.tag_prefix + std::to_string(tag);
    const std::string object = "tag_" + std::to_string(tag);

    // The tracker's attributes are the whole stream message: x, y, seq, ts, and where a site
    // is known the position in metres and the zones.
    Json tracker = entity(topics, object, nullptr, tag_device(topics, tag));
    tracker["state_topic"] = stream;
    // The template's two results must equal payload_home and payload_not_home below, or the
    // tracker never changes state. The null name passed above makes Home Assistant show the
    // device's name alone.
    tracker["value_template"] = "{{ 'home' if value_json.present else 'not_home' }}";
    tracker["payload_home"] = "home";
    tracker["payload_not_home"] = "not_home";
    tracker["json_attributes_topic"] = stream;
    configs.push_back(config(topics, "device_tracker", object, tracker));

    for (const char* axis : {"x", "y"}) {
        const std::string object_id = object + "_" + axis;
        Json sensor = entity(topics, object_id, axis == std::string_view("x") ? "X" : "Y",
                             tag_device(topics, tag));
        sensor["state_topic"] = stream;
        sensor["value_template"] = std::string("{{ value_json.") + axis + " }}";
        sensor["state_class"] = "measurement";
        configs.push_back(config(topics, "sensor", object_id, sensor));
    }

    const std::string presence_id = object + "_presence";
    Json presence = entity(topics, presence_id, "Presence", tag_device(topics, tag));
    presence["state_topic"] = stream;
    presence["value_template"] = "{{ 'ON' if value_json.present else 'OFF' }}";
    presence["payload_on"] = "ON";
    presence["payload_off"] = "OFF";
    presence["device_class"] = "presence";
    configs.push_back(config(topics, "binary_sensor", presence_id, presence));
    return configs;
}

// Builds the topics each tag would have and looks them up, so no topic needs to be taken apart.
// One match is enough for a tag. After a change of prefix or device id nothing matches, and a tag
// returns only when it reports again.
std::set<int> haAnnouncedTags(const HaDiscoveryTopics& topics,
                              const std::vector<std::string>& announced) {
    const std::unordered_set<std::string> known(announced.begin(), announced.end());
    std::set<int> tags;
    for (int tag = 1; tag <= 20; ++tag) {
        for (const HaConfig& c : haTagConfigs(topics, tag)) {
            if (known.count(c.topic) != 0) {
                tags.insert(tag);
            }
        }
    }
    return tags;
}

std::string haBirthTopic(const std::string& prefix) {
    return prefix + "/status";
}

// The match is exact: "offline", "Online" or an empty payload gives false.
bool haBirthSaysOnline(std::string_view payload) {
    return payload == "online";
}

std::vector<HaConfig> haConnectionMessages(bool enabled, const std::vector<HaConfig>& current,
                                           const std::vector<std::string>& announced_before) {
    std::vector<HaConfig> messages;
    std::unordered_set<std::string> kept;
    // When disabled, kept starts empty, so every topic announced before is cleared.
    if (enabled) {
        for (const HaConfig& c : current) {
            kept.insert(c.topic);
        }
    }
    // An empty payload on a config topic makes Home Assistant remove the entity. With A, B, B
    // announced before and B, C current, the result is an empty A, then B and C; when disabled it
    // is an empty A and an empty B.
    for (const std::string& topic : announced_before) {
        if (kept.count(topic) == 0) {
            messages.push_back(HaConfig{topic, ""});
            kept.insert(topic);  // once, however often it was listed
        }
    }
    if (enabled) {
        messages.insert(messages.end(), current.begin(), current.end());
    }
    return messages;
}

std::string haRenderAnnounced(const std::vector<std::string>& topics) {
    std::string text;
    for (const std::string& topic : topics) {
        text += topic;
        text.push_back('\n');
    }
    return text;
}

std::vector<std::string> haParseAnnounced(std::string_view text) {
    std::vector<std::string> topics;
    while (!text.empty()) {
        // The last line may lack its newline: find() then returns npos, and min() turns that into
        // the end of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        // "+" and "#" are MQTT wildcards, which a topic to publish on must not contain. The test
        // for more than 7 characters refuses a bare "/config" and runs before size() - 7, which
        // would wrap around on a shorter line.
        const std::string_view line = text.substr(0, end);
        // Only what could be a config topic of ours: a damaged file removes nothing else.
        if (!line.empty() && line.size() <= 1024 && line.find_first_of("+#") == line.npos &&
            line.size() > 7 && line.substr(line.size() - 7) == "/config") {
            topics.emplace_back(line);
        }
        // Skips the newline too. For a final "a/config" without one, end is 8 and end + 1 is
        // capped at 8, since remove_prefix() must not go past the end.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return topics;
}
