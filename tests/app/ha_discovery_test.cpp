// Home Assistant's discovery: the configs carry what Home Assistant's schema requires of each
// component, read the topics the gateway publishes, keep their unique_ids, and the announcer
// sends, adds and removes them as connections and tags come.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_settings.h"
#include "ha_announcer.h"
#include "ha_discovery.h"
#include "settings_check.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// These cases build the configs for an invented gateway, parse the JSON back and compare its
// topics and ids with the ones handed in here. They then turn to the bookkeeping: which messages a
// connection calls for, and how HaAnnouncer sends them tick by tick and remembers them in a state
// file. The topics below all derive from the device id, so another id gives a separate set. The
// announcer cases replace the broker with a lambda and the settings case replaces the environment
// with a map, so no server is needed.
HaDiscoveryTopics topics_of(const std::string& device_id = "gw-1") {
    HaDiscoveryTopics t;
    t.prefix = "homeassistant";
    t.device_id = device_id;
    t.version = "1.2.0";
    t.status = "positioning/" + device_id + "/status";
    t.health = "positioning/" + device_id + "/health";
    t.tag_prefix = "positioning/" + device_id + "/tags/";
    return t;
}

// Joins the gateway's own configs with those of tags 1 to 20, so a check looping over the result
// covers all 7 + 20 * 4 = 87 of them.
std::vector<HaConfig> every_config(const HaDiscoveryTopics& t) {
    std::vector<HaConfig> all = haGatewayConfigs(t);
    for (int tag = 1; tag <= 20; ++tag) {
        const std::vector<HaConfig> configs = haTagConfigs(t, tag);
        all.insert(all.end(), configs.begin(), configs.end());
    }
    return all;
}

// What Home Assistant's MQTT discovery documentation requires of each component's config, and
// of every entity that is to join the device registry (a unique_id and a device block with
// identifiers).
const std::map<std::string, std::vector<std::string>> kRequiredKeys = {
    {"sensor", {"state_topic", "unique_id", "device"}},
    {"binary_sensor", {"state_topic", "unique_id", "device"}},
    {"device_tracker", {"state_topic", "unique_id", "device"}},
};

// <prefix>/<component>/<node id>/<object id>/config
std::vector<std::string> levels(const std::string& topic) {
    // Splits at each slash and keeps empty levels, so a doubled or trailing slash changes the
    // count instead of vanishing. For homeassistant/sensor/n/a/config the loop pushes four parts
    // and the line after it pushes the fifth, which has no slash behind it.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = topic.find('/', start)) != std::string::npos;) {
        parts.push_back(topic.substr(start, slash - start));
        start = slash + 1;
    }
    parts.push_back(topic.substr(start));
    return parts;
}

TEST(HaDiscovery, EveryConfigCarriesWhatItsComponentRequires) {
    const HaDiscoveryTopics t = topics_of();
    const std::vector<HaConfig> all = every_config(t);
    // The count comes first because the loop below would pass without checking anything on an
    // empty list.
    ASSERT_THAT(all, SizeIs(7 + 20 * 4));
    for (const HaConfig& c : all) {
        const std::vector<std::string> parts = levels(c.topic);
        // An assertion rather than an expectation: the lines below index up to parts[4], which
        // must exist.
        ASSERT_THAT(parts, SizeIs(5)) << c.topic;
        EXPECT_EQ(parts[0], "homeassistant");
        EXPECT_EQ(parts[2], haNodeId("gw-1"));
        EXPECT_EQ(parts[4], "config");
        // Stops at an unknown component before kRequiredKeys.at() would throw for it.
        ASSERT_EQ(kRequiredKeys.count(parts[1]), 1u) << c.topic;
        const json payload = json::parse(c.payload);
        for (const std::string& key : kRequiredKeys.at(parts[1])) {
            EXPECT_TRUE(payload.contains(key)) << c.topic << " lacks " << key;
        }
        // The unique_id repeats the node id and the object id of the topic, for example
        // positioning_gateway_gw-1_tag_7_x. Home Assistant recognises an entity by this id, so
        // changing how it is formed makes existing entities appear as new ones.
        EXPECT_EQ(payload["unique_id"], haNodeId("gw-1") + "_" + parts[3]) << c.topic;
        EXPECT_FALSE(payload["device"]["identifiers"].empty()) << c.topic;
        // One availability entry, the gateway's status topic, also for the tags: a tag's entities
        // become unavailable together with the gateway that reports them.
        ASSERT_THAT(payload["availability"], SizeIs(1)) << c.topic;
        EXPECT_EQ(payload["availability"][0]["topic"], t.status) << c.topic;
    }
}

TEST(HaDiscovery, TheGatewaysSensorsReadTheHealthMessageAsDiagnostics) {
    const HaDiscoveryTopics t = topics_of();
    // A set, so the order of the configs does not matter. It would also hide a duplicate, but the
    // case above fixes the number of gateway configs at seven.
    std::set<std::string> objects;
    for (const HaConfig& c : haGatewayConfigs(t)) {
        const json payload = json::parse(c.payload);
        objects.insert(levels(c.topic)[3]);
        EXPECT_EQ(payload["state_topic"], t.health) << c.topic;
        EXPECT_EQ(payload["entity_category"], "diagnostic") << c.topic;
        EXPECT_EQ(payload["device"]["sw_version"], "1.2.0");
        // The gateway is the device the tags name in their via_device, so it has none itself.
        EXPECT_FALSE(payload["device"].contains("via_device"));
    }
    EXPECT_EQ(objects,
              (std::set<std::string>{"broker_connections", "broker_losses", "reports", "crc_errors",
                                     "requests_answered", "serial_state", "memory"}));
}

TEST(HaDiscovery, EachTagIsADeviceOfItsOwnReadingItsStreamViaTheGateway) {
    const HaDiscoveryTopics t = topics_of();
    const std::vector<HaConfig> configs = haTagConfigs(t, 7);
    ASSERT_THAT(configs, SizeIs(4));
    // Object id to component, for example tag_7_x to sensor. The comparison at the end then fails
    // on a missing entity, an extra one or one published under the wrong component.
    std::map<std::string, std::string> component_of;
    for (const HaConfig& c : configs) {
        const json payload = json::parse(c.payload);
        component_of[levels(c.topic)[3]] = levels(c.topic)[1];
        // The stream topic is tag_prefix with the tag number appended, which is why the prefix in
        // topics_of ends in a slash.
        EXPECT_EQ(payload["state_topic"], "positioning/gw-1/tags/7") << c.topic;
        EXPECT_EQ(payload["device"]["identifiers"][0], haNodeId("gw-1") + "_tag_7");
        // Must equal the gateway's node id exactly, since Home Assistant links the two devices by
        // comparing this value with the gateway's identifier.
        EXPECT_EQ(payload["device"]["via_device"], haNodeId("gw-1"));
    }
    EXPECT_EQ(component_of,
              (std::map<std::string, std::string>{{"tag_7", "device_tracker"},
                                                  {"tag_7_x", "sensor"},
                                                  {"tag_7_y", "sensor"},
                                                  {"tag_7_presence", "binary_sensor"}}));
    // Relies on the tracker being the first of a tag's four configs; reordering haTagConfigs
    // breaks this line even if the set of entities stays the same.
    const json tracker = json::parse(configs.front().payload);
    EXPECT_EQ(tracker["json_attributes_topic"], "positioning/gw-1/tags/7");
}

TEST(HaDiscovery, UniqueIdsAreUniqueAcrossGatewaysAndTheSameAtEveryStart) {
    // Collects the ids of four gateways with 87 configs each. The set drops duplicates while count
    // does not, so the two sizes agree only if all 348 ids differ.
    std::set<std::string> ids;
    std::size_t count = 0;
    // The last two ids are the hard ones: the space and the slash are both replaced by an
    // underscore, so both would read gw_1 without the characters appended to tell them apart.
    for (const std::string device : {"gw-1", "gw-2", "gw 1", "gw/1"}) {
        const std::vector<HaConfig> first = every_config(topics_of(device));
        // Builds the list twice from equal input and compares topic, payload and order. Anything
        // that varied from call to call, such as a random part or a clock reading, would show
        // here.
        EXPECT_EQ(first, every_config(topics_of(device))) << device;
        for (const HaConfig& c : first) {
            ids.insert(json::parse(c.payload)["unique_id"].get<std::string>());
            ++count;
        }
    }
    EXPECT_EQ(ids.size(), count);
}

TEST(HaDiscovery, TheNodeIdTakesOnlyWhatHomeAssistantAllows) {
    struct Case {
        std::string device_id;
        std::string starts;
        std::size_t length;
    };
    // An id made of allowed characters is appended unchanged: 20 characters of prefix and 4 of
    // gw-1 give 24. Otherwise each disallowed byte becomes an underscore, and another underscore
    // and eight characters follow: 20 + 4 + 1 + 8 = 33 for "gw 1". The two Chinese characters are
    // six bytes in UTF-8, hence 35, and the empty id also takes the suffix, hence 29.
    const std::vector<Case> cases = {
        {"gw-1", "positioning_gateway_gw-1", 24},   {"GW_7", "positioning_gateway_GW_7", 24},
        {"gw 1", "positioning_gateway_gw_1_", 33},  {"gw/1", "positioning_gateway_gw_1_", 33},
        {"网关", "positioning_gateway_______", 35}, {"", "positioning_gateway__", 29},
    };
    for (const Case& c : cases) {
        const std::string node = haNodeId(c.device_id);
        EXPECT_THAT(node, StartsWith(c.starts)) << c.device_id;
        EXPECT_EQ(node.size(), c.length) << c.device_id << ": " << node;
        EXPECT_EQ(node.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_-"),
                  std::string::npos)
            << node;
    }
    // Both ids share the visible part gw_1_, so the difference must come from the suffix.
    EXPECT_NE(haNodeId("gw 1"), haNodeId("gw/1"));
}

TEST(HaDiscovery, WithoutTheHealthMessageOrTheStreamTheirEntitiesAreLeftOut) {
    HaDiscoveryTopics t = topics_of();
    // An empty topic means that the message is not published. The gateway's entities read the
    // health message and the tags' read the stream, so each group disappears without affecting the
    // other.
    t.health.clear();
    EXPECT_THAT(haGatewayConfigs(t), IsEmpty());
    EXPECT_THAT(haTagConfigs(t, 1), SizeIs(4));
    t = topics_of();
    t.tag_prefix.clear();
    EXPECT_THAT(haTagConfigs(t, 1), IsEmpty());
    EXPECT_THAT(haGatewayConfigs(t), SizeIs(7));
}

TEST(HaDiscovery, OnlyOnlineOnTheBirthTopicAsksForTheConfigsAgain) {
    EXPECT_EQ(haBirthTopic("homeassistant"), "homeassistant/status");
    // The match is exact: another case or a trailing newline does not count as online.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"online", true}, {"offline", false}, {"", false}, {"Online", false}, {"online\n", false},
    };
    for (const auto& [payload, online] : cases) {
        EXPECT_EQ(haBirthSaysOnline(payload), online) << payload;
    }
}

TEST(HaDiscovery, AConnectionRemovesWhatIsNoLongerAnnounced) {
    // Each message is a topic and a payload, and an empty payload on a config topic is how Home
    // Assistant is told to remove the entity.
    const HaConfig a{"p/sensor/n/a/config", "{\"a\":1}"};
    const HaConfig b{"p/sensor/n/b/config", "{\"b\":1}"};
    struct Case {
        const char* what;
        bool enabled;
        std::vector<HaConfig> current;
        std::vector<std::string> before;
        std::vector<HaConfig> expected;
    };
    // The result depends on three inputs: the switch, the configs of now and the topics announced
    // before. In "one gone" the topic of b was announced but is no longer current, so its removal
    // comes first and a follows. When switched off, the current configs are ignored and each
    // earlier topic gets one removal, even if it was listed twice; with nothing announced before,
    // nothing is sent.
    const std::vector<Case> cases = {
        {"first start", true, {a, b}, {}, {a, b}},
        {"again", true, {a, b}, {a.topic, b.topic}, {a, b}},
        {"one gone", true, {a}, {a.topic, b.topic}, {{b.topic, ""}, a}},
        {"switched off", false, {a, b}, {a.topic, b.topic}, {{a.topic, ""}, {b.topic, ""}}},
        {"off, listed twice", false, {}, {a.topic, a.topic}, {{a.topic, ""}}},
        {"off, nothing before", false, {a}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(haConnectionMessages(c.enabled, c.current, c.before), c.expected) << c.what;
    }
}

TEST(HaDiscovery, TheAnnouncedTopicsSurviveTheirFileAndNothingElseComesBack) {
    const std::vector<std::string> topics = {"homeassistant/sensor/n/a/config",
                                             "homeassistant/device_tracker/n/tag_3/config"};
    // Rendering and parsing must return the same topics in the same order, because a later start
    // learns from this text what it may have to remove.
    EXPECT_EQ(haParseAnnounced(haRenderAnnounced(topics)), topics);
    // Lines with a wildcard, lines that do not end in /config and empty lines are dropped, since a
    // removal would be published to whatever is returned here. The last line needs no newline to
    // be read.
    EXPECT_THAT(haParseAnnounced("a/#/config\nplain\n\nb/+/config\nc/config"),
                ElementsAre("c/config"));
}

// Gives each case its own directory and state file, and stands in for the broker with a switch and
// a list of what was sent.
class Announcer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep cases apart when they run in parallel.
        dir_ = std::filesystem::temp_directory_path() /
               ("ha-announcer-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        state_ = (dir_ / "ha-discovery").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Announcers made within one case share state_, so making a second one acts as a restart that
    // finds the first one's file. The sender refers to the fixture's members, so changing
    // connected takes effect on announcers that already exist.
    HaAnnouncer make(bool enabled) {
        return HaAnnouncer(enabled, topics_of(), state_,
                           [this](const std::string& topic, const std::string& payload) {
                               // Returning false reports that the message was not taken, and
                               // nothing is recorded.
                               if (!connected) {
                                   return false;
                               }
                               sent.emplace_back(topic, payload);
                               return true;
                           });
    }

    std::filesystem::path dir_;
    std::string state_;
    bool connected = true;
    std::vector<std::pair<std::string, std::string>> sent;
};

TEST_F(Announcer, SendsEverythingAtAConnectionAndEachNewTagAtItsFirstReport) {
    HaAnnouncer announcer = make(true);
    announcer.tick(0);
    EXPECT_THAT(sent, IsEmpty()) << "nothing before the connection asks";
    announcer.announceAll();
    // announceAll sends nothing by itself; the next tick does. Its argument is a bit set with bit
    // n for tag n, so this is tag 3 alone: 7 gateway configs and 4 for the tag.
    announcer.tick(1U << 3);
    EXPECT_THAT(sent, SizeIs(7 + 4));
    sent.clear();
    announcer.tick(1U << 3);
    EXPECT_THAT(sent, IsEmpty()) << "a tag is announced once per connection";
    // Tag 3 was already announced on this connection, so only the four configs of tag 5 go out.
    announcer.tick((1U << 3) | (1U << 5));
    ASSERT_THAT(sent, SizeIs(4));
    EXPECT_THAT(sent.front().first, HasSubstr("/tag_5/"));
    sent.clear();
    // Home Assistant coming online is treated like a new connection: the next tick sends the
    // gateway's 7 and 4 for each of the two tags, 15 in all.
    announcer.birthMessage("online");
    announcer.tick((1U << 3) | (1U << 5));
    EXPECT_THAT(sent, SizeIs(7 + 8));
}

TEST_F(Announcer, ARestartAnnouncesTheTagsOfBeforeAndSwitchedOffRemovesThem) {
    {
        HaAnnouncer announcer = make(true);
        announcer.announceAll();
        announcer.tick(1U << 2);
        EXPECT_THAT(announcer.announced(), SizeIs(11));
    }
    sent.clear();
    {
        HaAnnouncer restarted = make(true);
        restarted.announceAll();
        // No tag has reported since the restart, so tag 2 can only come from the state file: 7 + 4
        // = 11 again.
        restarted.tick(0);
        EXPECT_THAT(sent, SizeIs(11)) << "tag 2 is still announced";
    }
    sent.clear();
    HaAnnouncer off = make(false);
    off.announceAll();
    // The switched-off announcer has its removals due, but the sender refuses them. The topics
    // must stay listed, or the entities would remain in Home Assistant with nothing left to remove
    // them.
    connected = false;
    off.tick(0);
    EXPECT_THAT(off.announced(), SizeIs(11)) << "kept until a connection takes the removals";
    connected = true;
    off.announceAll();
    off.tick(0);
    ASSERT_THAT(sent, SizeIs(11));
    for (const auto& [topic, payload] : sent) {
        EXPECT_THAT(payload, IsEmpty()) << topic;
    }
    EXPECT_THAT(off.announced(), IsEmpty());
    sent.clear();
    // A further start with discovery off finds an empty list, so it does not repeat the removals.
    HaAnnouncer off_again = make(false);
    off_again.announceAll();
    off_again.tick(0);
    EXPECT_THAT(sent, IsEmpty()) << "removed once";
}

// Reads the settings from a map instead of the process environment, so cases cannot influence each
// other. A variable missing from the map reads as an empty string.
GatewaySettingsCheck read(const std::map<std::string, std::string>& env) {
    return read_gateway_settings([&](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    });
}

TEST(HaSettings, DiscoveryAndTheMetricsFileNeedWhatTheyRead) {
    // With nothing set the check passes, discovery is off and both files are unnamed, though the
    // prefix already has its default.
    const GatewaySettingsCheck plain = read({});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain.settings.ha_discovery);
    EXPECT_EQ(plain.settings.ha_prefix, "homeassistant");
    EXPECT_THAT(plain.settings.ha_state_file, IsEmpty());
    EXPECT_THAT(plain.settings.metrics_file, IsEmpty());

    const std::string dir = std::filesystem::temp_directory_path().string();
    const GatewaySettingsCheck full = read({{"GATEWAY_HA_DISCOVERY", "on"},
                                            {"GATEWAY_STATUS_TOPIC", "gw/status"},
                                            {"GATEWAY_HA_PREFIX", "ha"},
                                            {"GATEWAY_HA_STATE_FILE", dir + "/ha"},
                                            {"GATEWAY_HEALTH_INTERVAL_S", "10"},
                                            {"GATEWAY_METRICS_FILE", dir + "/gw.prom"}});
    ASSERT_TRUE(full.ok()) << full.error;
    EXPECT_TRUE(full.settings.ha_discovery);
    EXPECT_EQ(full.settings.ha_prefix, "ha");
    EXPECT_EQ(full.settings.metrics_file, dir + "/gw.prom");
    // A warning and not an error: the gateway's own entities work without the tag stream, so the
    // settings are still accepted.
    EXPECT_THAT(haDiscoveryWarnings(full.settings), SizeIs(1)) << "the stream is off";

    struct Refused {
        const char* setting;
        std::map<std::string, std::string> env;
        const char* why;
    };
    // Each row names the setting to be blamed and a fragment of the reason. Discovery needs a
    // status topic, and the metrics file needs a health interval. The switch takes on or off and
    // nothing else, the prefix may not hold a wildcard, and both files need an absolute path
    // (绝对路径).
    const std::vector<Refused> cases = {
        {"GATEWAY_HA_DISCOVERY", {{"GATEWAY_HA_DISCOVERY", "on"}}, "GATEWAY_STATUS_TOPIC"},
        {"GATEWAY_HA_DISCOVERY", {{"GATEWAY_HA_DISCOVERY", "yes"}}, "on 或 off"},
        {"GATEWAY_HA_PREFIX",
         {{"GATEWAY_HA_DISCOVERY", "on"},
          {"GATEWAY_STATUS_TOPIC", "s"},
          {"GATEWAY_HA_PREFIX", "h/#"}},
         "主题"},
        {"GATEWAY_HA_STATE_FILE", {{"GATEWAY_HA_STATE_FILE", "relative"}}, "绝对路径"},
        {"GATEWAY_METRICS_FILE",
         {{"GATEWAY_METRICS_FILE", dir + "/gw.prom"}},
         "GATEWAY_HEALTH_INTERVAL_S"},
        {"GATEWAY_METRICS_FILE",
         {{"GATEWAY_METRICS_FILE", "gw.prom"}, {"GATEWAY_HEALTH_INTERVAL_S", "10"}},
         "绝对路径"},
    };
    for (const Refused& c : cases) {
        const GatewaySettingsCheck check = read(c.env);
        EXPECT_FALSE(check.ok()) << c.setting;
        // The message must open with the name of the setting at fault, so that an operator knows
        // which variable to change.
        EXPECT_THAT(check.error, StartsWith(std::string("错误：设置 ") + c.setting)) << check.error;
        EXPECT_THAT(check.error, HasSubstr(c.why)) << check.error;
    }
}

}  // namespace
