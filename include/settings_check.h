#pragma once

// The settings check an operator runs before a restart (positioning_gateway --check [DEVICE]):
// everything the start-up reads and checks, without the wait, without a connection and without
// opening the serial port, each problem in the line the start-up would print. Also the start-up's
// own look at the environment: a GATEWAY_* name the gateway does not know is most likely a
// misspelt setting, named with the nearest known one.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_settings.h"

struct UnknownSetting {
    std::string name;
    std::string nearest;  // the known setting closest to it
};

// The GATEWAY_* names among `names` (the environment's variable names) that are no setting.
std::vector<UnknownSetting> unknownSettings(const std::vector<std::string>& names);

// "警告：未知的设置 GATEWAY_BROKER_PROT（最接近的设置是 GATEWAY_BROKER_PORT），已忽略。"
std::string unknownSettingLine(const UnknownSetting& unknown);

// The names of the process's environment variables.
std::vector<std::string> environmentNames();

// What stands in the way of opening a path as the serial device.
enum class SerialPathProblem {
    none,
    missing,               // the path names nothing (an adapter not plugged in)
    not_character_device,  // a regular file, a directory, a FIFO, ...
    cannot_open,           // no permission, or another error of the system
};

struct SerialPathCheck {
    SerialPathProblem problem = SerialPathProblem::none;
    std::string path;
    int error_number = 0;  // missing, cannot_open: the system's error
    std::string detail;    // not_character_device: the start-up's own line, naming the kind
};

// Looks at `path` as the start-up would before it opens the serial device; the device is not
// opened.
SerialPathCheck checkSerialPath(const std::string& path);

// The problem in the line the start-up prints when it cannot open the device; empty for none.
std::string describe(const SerialPathCheck& check);

// "警告：串口设备 /dev/ttyUSB0 尚不存在；启动时将等待它接入（GATEWAY_WAIT_AT_START=yes）。": the
// check's warning where the gateway waits at start for a device not there yet.
std::string serialDeviceAwaitedLine(const std::string& path);

// What the check reads besides the settings.
struct CheckInputs {
    std::string serial_path;
    std::vector<std::string> environment_names;
    // The host's first IPv4 address, the client identifier when none is set.
    std::function<std::string()> host_address;
};

// What Home Assistant's discovery leaves out with these settings: the tags without the stream,
// the gateway's sensors without the health message. One line each; none with discovery off.
std::vector<std::string> haDiscoveryWarnings(const GatewaySettings& settings);

struct CheckReport {
    std::vector<std::string> problems;    // each one line, as the start-up prints it
    std::vector<std::string> warnings;    // the start-up goes on despite them
    std::string summary;                  // when there is no problem
    std::vector<std::string> site_lines;  // the site file's zones and each fit point's residual
    int status = 0;                       // 0, or kExitConfigError
};

CheckReport checkConfiguration(const GatewaySettingsCheck& settings, const CheckInputs& inputs);

// Runs the check and prints its report: problems and warnings on `err`, the summary on `out`.
// Returns the exit status.
int printConfigurationCheck(const GatewaySettingsCheck& settings, const CheckInputs& inputs,
                            std::ostream& out, std::ostream& err);

// --check [DEVICE]: the exit status of the check when argv asks for it (a further argument is
// refused with the usage), empty otherwise.
std::optional<int> answerCheckOption(int argc, const char* const argv[],
                                     const GatewaySettingsCheck& settings,
                                     std::function<std::string()> host_address, std::ostream& out,
                                     std::ostream& err);
// The same for another option that runs this check first (--reload-check).
std::optional<int> answerCheckOption(std::string_view option, int argc, const char* const argv[],
                                     const GatewaySettingsCheck& settings,
                                     std::function<std::string()> host_address, std::ostream& out,
                                     std::ostream& err);
