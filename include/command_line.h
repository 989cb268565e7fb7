#pragma once

// The command line: the serial device path, or --help (the usage, with every setting of the
// table and every exit status) or --version, answered before anything else; any other option and
// a second argument are refused with the usage (--check is the settings check's).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The serial device used when the command line names none.
inline constexpr const char* kDefaultSerialDevice = "/dev/ttyUSB0";

// The exit status of a configuration mistake (EX_CONFIG), which the unit does not restart.
inline constexpr int kExitConfigError = 78;

struct GatewayExitStatus {
    int status;
    std::string_view when;
};

const std::vector<GatewayExitStatus>& gatewayExitStatuses();

// "positioning_gateway 1.0.0"
std::string gatewayVersionLine();
std::string gatewayUsage();

// --help and --version, answered before anything else: the exit status when argv asks for one of
// them (the text is written to `out`), or names another option or a second argument (refused on
// `err`, with the usage); empty when the gateway is to run (the argument is the serial device
// path).
std::optional<int> answerInfoOption(int argc, const char* const argv[], std::ostream& out,
                                    std::ostream& err);
