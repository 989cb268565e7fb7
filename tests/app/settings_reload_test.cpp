// The reload's rule (what changes in place, on a new connection, or only in a new process), its
// line, and the hand-over of the settings between the reload's check and the running gateway.

#include "settings_reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using ::testing::ElementsAre;

// Builds settings through the gateway's own reader, so the tests compare values as they are after
// parsing. A name that is not in the map reads as an empty string, which is why the tests can take
// a setting away by giving it "".
GatewaySettings settings_of(const std::map<std::string, std::string>& values) {
    const GatewaySettingsCheck check = read_gateway_settings([&](const char* name) {
        const auto found = values.find(name);
        return found != values.end() ? found->second : std::string();
    });
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one. After a refused value the test goes on, with the failure recorded.
    EXPECT_TRUE(check.ok()) << check.error;
    return check.settings;
}

TEST(ReloadDecision, EachChangeTakesWhatItNeeds) {
    // The interval of 60 gives the health row something to change from, and the stream has to be
    // on for "off" to be a change. All other settings start unset.
    const std::map<std::string, std::string> running = {{"GATEWAY_HEALTH_INTERVAL_S", "60"},
                                                        {"GATEWAY_STREAM", "on"}};
    // Each row changes one setting and expects one name in one of the three lists. The value can
    // decide the list: 60 to 30 s is taken over in place, but 60 to 0 needs a new process. A
    // changed port is reported as GATEWAY_BROKER_HOST, so host and port count as one change. The
    // status topic needs a restart here because it goes from unset to set; the next test covers a
    // change from one topic to another.
    const struct {
        const char* name;
        const char* value;
        const char* in_place;   // nullptr: none
        const char* reconnect;  // nullptr: none
        const char* restart;    // nullptr: none
    } cases[] = {
        {"GATEWAY_HEALTH_INTERVAL_S", "30", "GATEWAY_HEALTH_INTERVAL_S", nullptr, nullptr},
        {"GATEWAY_HEALTH_INTERVAL_S", "0", nullptr, nullptr, "GATEWAY_HEALTH_INTERVAL_S"},
        {"GATEWAY_STREAM_INTERVAL_MS", "500", "GATEWAY_STREAM_INTERVAL_MS", nullptr, nullptr},
        {"GATEWAY_TAG_ABSENT_S", "20", "GATEWAY_TAG_ABSENT_S", nullptr, nullptr},
        {"GATEWAY_SERIAL_SILENCE_S", "0", "GATEWAY_SERIAL_SILENCE_S", nullptr, nullptr},
        {"GATEWAY_STARTUP_DELAY_S", "5", "GATEWAY_STARTUP_DELAY_S", nullptr, nullptr},
        {"GATEWAY_WAIT_AT_START", "yes", "GATEWAY_WAIT_AT_START", nullptr, nullptr},
        {"GATEWAY_BROKER_HOST", "broker.example", nullptr, "GATEWAY_BROKER_HOST", nullptr},
        {"GATEWAY_BROKER_PORT", "1884", nullptr, "GATEWAY_BROKER_HOST", nullptr},
        {"GATEWAY_BROKER_ORDER", "shuffled", nullptr, "GATEWAY_BROKER_ORDER", nullptr},
        {"GATEWAY_MQTT_USERNAME", "gw", nullptr, "GATEWAY_MQTT_USERNAME", nullptr},
        {"GATEWAY_MQTT_PASSWORD", "secret", nullptr, "GATEWAY_MQTT_PASSWORD", nullptr},
        {"GATEWAY_MQTT_CLIENT_ID", "gw-1", nullptr, nullptr, "GATEWAY_MQTT_CLIENT_ID"},
        {"GATEWAY_MQTT_VERSION", "5", nullptr, nullptr, "GATEWAY_MQTT_VERSION"},
        {"GATEWAY_STATUS_TOPIC", "a/b", nullptr, nullptr, "GATEWAY_STATUS_TOPIC"},
        {"GATEWAY_STREAM", "off", nullptr, nullptr, "GATEWAY_STREAM"},
        {"GATEWAY_DEVICE_ID_DIR", "/etc", nullptr, nullptr, "GATEWAY_DEVICE_ID_DIR"},
        {"GATEWAY_MAX_MESSAGE_BYTES", "4096", nullptr, nullptr, "GATEWAY_MAX_MESSAGE_BYTES"},
        {"GATEWAY_HA_PREFIX", "ha", nullptr, nullptr, "GATEWAY_HA_PREFIX"},
        {"GATEWAY_METRICS_FILE", "/tmp/gateway.prom", nullptr, nullptr, "GATEWAY_METRICS_FILE"},
        {"GATEWAY_RESPONSE_TOPIC_PREFIXES", "answers/", "GATEWAY_RESPONSE_TOPIC_PREFIXES", nullptr,
         nullptr},
        {"GATEWAY_REBOOT_COMMAND", "off", nullptr, nullptr, "GATEWAY_REBOOT_COMMAND"},
        {"GATEWAY_REBOOT_MIN_INTERVAL_S", "600", nullptr, nullptr, "GATEWAY_REBOOT_MIN_INTERVAL_S"},
        {"GATEWAY_REBOOT_STAMP_FILE", "/tmp/last-reboot", nullptr, nullptr,
         "GATEWAY_REBOOT_STAMP_FILE"},
        {"GATEWAY_SITE_FILE", "/tmp/site.json", nullptr, nullptr, "GATEWAY_SITE_FILE"},
        {"GATEWAY_CLOCK_CHECK", "off", nullptr, nullptr, "GATEWAY_CLOCK_CHECK"},
        {"GATEWAY_LINK_INTERVAL_S", "20", nullptr, nullptr, "GATEWAY_LINK_INTERVAL_S"},
        {"GATEWAY_FILTER", "on", nullptr, nullptr, "GATEWAY_FILTER"},
        {"GATEWAY_FILTER_MAX_SPEED", "50", nullptr, nullptr, "GATEWAY_FILTER_MAX_SPEED"},
        {"GATEWAY_PROBE", "off", nullptr, nullptr, "GATEWAY_PROBE"},
        {"GATEWAY_PROBE_TOPIC", "site-3/probe", nullptr, nullptr, "GATEWAY_PROBE_TOPIC"},
    };
    const GatewaySettings before = settings_of(running);
    for (const auto& c : cases) {
        // A fresh copy for each row, so that no change carries over into the next.
        std::map<std::string, std::string> changed = running;
        changed[c.name] = c.value;
        const ReloadDecision decision = decideReload(before, settings_of(changed));
        // nullptr becomes an empty list, so all three lists are compared whole and a name that
        // turns up in a second list fails too.
        const auto names = [](const char* name) {
            return name != nullptr ? std::vector<std::string>{name} : std::vector<std::string>{};
        };
        EXPECT_EQ(decision.in_place, names(c.in_place)) << c.name << "=" << c.value;
        EXPECT_EQ(decision.reconnect, names(c.reconnect)) << c.name << "=" << c.value;
        EXPECT_EQ(decision.restart, names(c.restart)) << c.name << "=" << c.value;
    }
    EXPECT_TRUE(decideReload(before, before).unchanged());
    // The settings are equal on both sides, so the restart comes from the third argument alone. It
    // reports a change that a comparison of the settings cannot show.
    EXPECT_THAT(decideReload(before, before, true).restart, ElementsAre("GATEWAY_DEVICE_ID_DIR"));
}

TEST(ReloadDecision, TopicsAndTheSiteChangeInTheProcessUnlessSwitchedOnOrOff) {
    // Both settings start filled, so the rows can tell a change of value from switching off, which
    // is written as an empty value.
    const std::map<std::string, std::string> running = {
        {"GATEWAY_STATUS_TOPIC", "gateways/{id}/status"}, {"GATEWAY_SITE_FILE", "/etc/site.json"}};
    // The same change of topic needs only a new connection while discovery is off, but a new
    // process once discovery is on. The site file is reported as changed either for another path
    // or, with the path unchanged, for another text, which reaches the decision as a separate
    // flag.
    const struct {
        std::map<std::string, std::string> changed;
        bool site_text_changed;
        const char* in_place;   // nullptr: none
        const char* reconnect;  // nullptr: none
        const char* restart;    // nullptr: none
    } cases[] = {
        // The status topic is the connection's will.
        {{{"GATEWAY_STATUS_TOPIC", "site-3/{id}"}},
         false,
         nullptr,
         "GATEWAY_STATUS_TOPIC",
         nullptr},
        {{{"GATEWAY_STATUS_TOPIC", ""}}, false, nullptr, nullptr, "GATEWAY_STATUS_TOPIC"},
        // Home Assistant's configs name it.
        {{{"GATEWAY_STATUS_TOPIC", "site-3/{id}"}, {"GATEWAY_HA_DISCOVERY", "on"}},
         false,
         nullptr,
         nullptr,
         "GATEWAY_STATUS_TOPIC"},
        {{{"GATEWAY_SITE_FILE", "/etc/site-2.json"}}, false, "GATEWAY_SITE_FILE", nullptr, nullptr},
        {{}, true, "GATEWAY_SITE_FILE", nullptr, nullptr},  // the same file, another text
        {{{"GATEWAY_SITE_FILE", ""}}, false, nullptr, nullptr, "GATEWAY_SITE_FILE"},
        {{{"GATEWAY_PROBE_TOPIC", "site-3/probe"}}, false, nullptr, nullptr, "GATEWAY_PROBE_TOPIC"},
    };
    const GatewaySettings before = settings_of(running);
    const auto names = [](const char* name) {
        return name != nullptr ? std::vector<std::string>{name} : std::vector<std::string>{};
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> changed = running;
        // Laid over a copy of the running values, so an empty map leaves the settings equal and
        // tests the flag alone.
        for (const auto& [name, value] : c.changed) {
            changed[name] = value;
        }
        const GatewaySettings after = settings_of(changed);
        // Discovery itself switched on takes a new process anyway.
        ReloadDecision decision = decideReload(before, after, false, c.site_text_changed);
        // Taken out so that the row shows what discovery does to the status topic, not its own
        // entry. For the other rows there is nothing to remove and the call does nothing.
        std::erase(decision.restart, "GATEWAY_HA_DISCOVERY");
        // Only a label for failures. The map is sorted by name, so the row with two changes is
        // labelled "on", the value of GATEWAY_HA_DISCOVERY, and a row that empties a setting has
        // an empty label.
        const std::string what = c.changed.empty() ? "site text" : c.changed.begin()->second;
        EXPECT_EQ(decision.in_place, names(c.in_place)) << what;
        EXPECT_EQ(decision.reconnect, names(c.reconnect)) << what;
        EXPECT_EQ(decision.restart, names(c.restart)) << what;
    }
    // The filter keeps the frame it was set up with: with it on, another plan is a new process.
    std::map<std::string, std::string> filtered = running;
    // Set before both sides are read, so the filter is no change in itself. The text flag alone,
    // which gave an in-place change in the table above, now has to give a restart.
    filtered["GATEWAY_FILTER"] = "on";
    const ReloadDecision with_filter =
        decideReload(settings_of(filtered), settings_of(filtered), false, true);
    EXPECT_TRUE(with_filter.in_place.empty());
    EXPECT_EQ(with_filter.restart, names("GATEWAY_SITE_FILE"));
}

TEST(ReloadDecision, OneLineSaysWhatHappens) {
    // The lists stand in the order in_place, reconnect, restart. Names within a list are joined by
    // 、 and the two kinds of change by ；. A restart outranks both: the last row fills all three
    // lists, yet its line names GATEWAY_STREAM alone, as the new process takes up the other
    // changes anyway.
    const struct {
        ReloadDecision decision;
        const char* line;
    } cases[] = {
        {{}, "重新加载设置：没有改变的设置，网关照常运行。"},
        {{{"GATEWAY_HEALTH_INTERVAL_S", "GATEWAY_TAG_ABSENT_S"}, {}, {}},
         "重新加载设置：GATEWAY_HEALTH_INTERVAL_S、GATEWAY_TAG_ABSENT_S "
         "已在运行中生效，连接和计数保持不变。"},
        {{{}, {"GATEWAY_BROKER_HOST"}, {}},
         "重新加载设置：GATEWAY_BROKER_HOST 已改变，以新的设置重新连接 MQTT "
         "代理，进程、绑定和计数保持不变。"},
        {{{"GATEWAY_TAG_ABSENT_S"}, {"GATEWAY_MQTT_PASSWORD"}, {}},
         "重新加载设置：GATEWAY_TAG_ABSENT_S 已在运行中生效；GATEWAY_MQTT_PASSWORD "
         "已改变，以新的设置重新连接 MQTT 代理，进程、绑定和计数保持不变。"},
        {{{"GATEWAY_TAG_ABSENT_S"}, {"GATEWAY_BROKER_HOST"}, {"GATEWAY_STREAM"}},
         "重新加载设置：GATEWAY_STREAM 的改变需要重新启动进程，网关将有序停止，由 systemd "
         "重新启动（退出状态 129）。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reloadLine(c.decision), c.line);
    }
}

// Follows one file through its life: written from a list of NAME=value entries, read back as a
// map, and gone after the reading.
TEST(SettingsHandover, OnlyTheGatewaysSettingsGoOverAndTheFileIsTakenOnce) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("handover-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "settings-handover").string();
    // The password holds an equals sign and a line break, so an entry may be split only at its
    // first "=" and a line break cannot be what ends an entry in the file. PATH has to be left
    // out, while the empty GATEWAY_STREAM has to survive as an empty value and not vanish.
    ASSERT_TRUE(writeHandover(path, {"PATH=/usr/bin", "GATEWAY_BROKER_HOST=broker.example",
                                     "GATEWAY_MQTT_PASSWORD=p=w\nx", "GATEWAY_STREAM="}));
    // Readable and writable by the owner only, because the file carries the MQTT password.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto taken = takeHandover(path);
    // Has to stop the test on failure, since the next check dereferences the optional.
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, (std::map<std::string, std::string>{{"GATEWAY_BROKER_HOST", "broker.example"},
                                                          {"GATEWAY_MQTT_PASSWORD", "p=w\nx"},
                                                          {"GATEWAY_STREAM", ""}}));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Without the file the answer is nullopt and not an empty map, so "nothing handed over" stays
    // distinct from "no settings".
    EXPECT_FALSE(takeHandover(path).has_value());
    // The parent directory does not exist, so the write reports false. It must not create the
    // directory either, or the check that dir is empty would fail.
    EXPECT_FALSE(writeHandover((dir / "missing" / "settings-handover").string(), {}));
    EXPECT_TRUE(std::filesystem::is_empty(dir));  // no partial file left behind
    std::filesystem::remove_all(dir);
}

}  // namespace
