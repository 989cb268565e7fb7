#pragma once

// The deployment settings of the broker connection (and the start-up wait), read from the
// environment and checked once at start-up: a bad value stops the gateway with one line instead
// of turning into a puzzling connection failure later.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt_controller.h"

struct BrokerSettings {
    std::vector<std::string> server_uris;  // tried in this order; never empty once checked
    std::optional<TlsFiles> tls;           // set: every URI is ssl://
    std::string username;
    std::string password;
    std::string client_id;  // empty: the host's first IPv4 address is used
    std::chrono::milliseconds startup_delay{std::chrono::seconds(30)};
};

struct BrokerSettingsCheck {
    BrokerSettings settings;
    std::string error;  // one line naming the setting and what is wrong; empty when all is well

    bool ok() const { return error.empty(); }
};

// The value of a setting; empty when it is not set (an empty value counts as not set).
using SettingLookup = std::function<std::string(const char* name)>;

std::string environment_setting(const char* name);

BrokerSettingsCheck read_broker_settings(const SettingLookup& lookup = environment_setting);

inline constexpr int kPlainPort = 1883;
inline constexpr int kTlsPort = 8883;

// Decimal 1 to 65535, digits only.
std::optional<int> parse_port(std::string_view text);

// Seconds as digits with an optional decimal fraction, at most one day.
std::optional<std::chrono::milliseconds> parse_startup_delay(std::string_view text);
