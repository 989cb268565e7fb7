#pragma once

// The gateway's settings: the table of every environment variable it reads (name, default,
// meaning), which also makes --help, the README's settings table and the packaged settings file
// (a test holds the three together), and the one reading of the environment into
// GatewaySettings, checked before anything else is done: a bad value stops the gateway with one
// line instead of turning into a puzzling failure later.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_address.h"

struct GatewaySetting {
    std::string_view name;
    // The value used when the variable is unset or empty; empty when that means "nothing".
    std::string_view default_value;
    // What an empty default means, in words ("empty", "working directory").
    std::string_view empty_means;
    std::string_view meaning;

    // The default as the README and --help show it: `value` in backticks, or the words.
    std::string defaultText() const;
};

const std::vector<GatewaySetting>& gatewaySettings();

// Every setting's value, checked.
struct GatewaySettings {
    std::vector<BrokerAddress> servers;  // tried in this order; never empty once checked
    std::optional<TlsFiles> tls;         // set: every scheme is ssl
    bool shuffle_brokers = false;        // each gateway tries the servers in its own order
    std::chrono::seconds connect_timeout{};
    std::string username;
    std::string password;       // never printed
    std::string client_id;      // empty: the host's first IPv4 address is used
    std::string device_id_dir;  // empty: the working directory
    std::chrono::milliseconds startup_delay{};
    std::chrono::milliseconds serial_silence{};  // 0: the start command is not repeated
    std::string status_topic;                    // empty: no status topic
    std::size_t max_message_bytes = 0;
    std::string bindings_file;        // empty: the bindings are not kept across restarts
    std::string reboot_request_file;  // empty: the reboot command runs sudo reboot
    std::chrono::milliseconds health_interval{};  // 0: no health message
    bool wait_at_start = false;  // wait for the broker and the serial device instead of exit 1
    bool stream = false;         // each tag's position published as it moves
    std::chrono::milliseconds stream_interval{};   // at most one stream message per tag this often
    std::chrono::milliseconds tag_absent_after{};  // silent this long, a tag is absent
    std::string mqtt_version;                      // "auto", "5" or "3.1.1" (parse_mqtt_version)
    bool ha_discovery = false;  // the gateway and its tags announced to Home Assistant
    std::string ha_prefix;      // Home Assistant's discovery prefix
    std::string ha_state_file;  // empty: the announced topics are not kept across restarts
    std::string metrics_file;   // empty: no Prometheus text file
    // The only prefixes a Response Topic may start with; empty: any outside the gateways'.
    std::vector<std::string> response_topic_prefixes;
    bool reboot_command = true;                  // the reboot command is obeyed
    std::chrono::seconds reboot_min_interval{};  // 0: no bound between two reboots
    std::string reboot_stamp_file;  // empty: the last reboot's time is kept in memory only
    std::string site_file;          // empty: no site (no metres, no zones)
    std::string clock_check;        // "kernel" or "off" (parseClockCheck)
    std::chrono::milliseconds link_interval{};  // the link figures' window and period
    bool filter = false;                        // the stream's positions filtered too
    double filter_max_speed = 0;                // units (m with a site) per second; 0: default
    bool probe = true;        // the delivery probe's messages go out with the broker watch
    std::string probe_topic;  // empty: positioning/<device id>/probe; {id}: the identifier
};

struct GatewaySettingsCheck {
    GatewaySettings settings;
    // One line naming the setting, its value and what is wrong; empty when all is well.
    std::string error;
    // Every such line, the first one first (a further one per setting that has a problem).
    std::vector<std::string> errors;

    bool ok() const { return error.empty(); }
};

// The value of a setting; empty when it is not set (an empty value counts as not set).
using SettingLookup = std::function<std::string(const char* name)>;

std::string environment_setting(const char* name);

// Reads every setting; a value left empty takes the table's default. With a bad value the check
// carries the line of each one and settings with nothing half-checked in them.
GatewaySettingsCheck read_gateway_settings(const SettingLookup& lookup = environment_setting);

// Seconds as decimal digits with an optional fraction ("30", "0.25", "007"), from `least` to
// `most`; nothing else (no sign, exponent, blank or hexadecimal).
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text,
                                                       std::chrono::milliseconds least,
                                                       std::chrono::milliseconds most);

// Where the device identifier file is: `Deviceld.txt` in `dir`, or in the working directory.
std::string device_id_file_path(const std::string& dir);

// The line that announces the start-up wait, e.g. "等待 30 秒后启动（GATEWAY_STARTUP_DELAY_S）...".
std::string startupWaitLine(std::chrono::milliseconds delay);
