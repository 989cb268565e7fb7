#pragma once

// The gateway's documented settings (the environment variables it reads), its exit statuses and
// the texts of --help and --version. The README's settings table and the packaged settings file
// list the same names and defaults; a test holds the three together.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

struct GatewayExitStatus {
    int status;
    std::string_view when;
};

const std::vector<GatewaySetting>& gatewaySettings();
const std::vector<GatewayExitStatus>& gatewayExitStatuses();

// "positioning_gateway 1.0.0"
std::string gatewayVersionLine();
std::string gatewayUsage();

// --help and --version, answered before anything else: the exit status when argv asks for one of
// them (the text is written to `out`), empty when the gateway is to run (any other argument is the
// serial device path).
std::optional<int> answerInfoOption(int argc, const char* const argv[], std::ostream& out);

// The line that announces the start-up wait, e.g. "等待 30 秒后启动（GATEWAY_STARTUP_DELAY_S）...".
std::string startupWaitLine(std::chrono::milliseconds delay);
