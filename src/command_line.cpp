/*
 * Answers the options that print something and end the process, and holds the texts they print.
 * The usage text is put together from two tables, the settings and the exit statuses, so an entry
 * added to either shows up in the help by itself. The outcome goes back as an optional: a value is
 * the exit status to end with, nothing means the start-up goes on.
 */
#include "command_line.h"

#include <sstream>

#include "console_line.h"
#include "gateway_settings.h"

#ifndef GATEWAY_VERSION
#error "GATEWAY_VERSION must be defined by the build"
#endif

const std::vector<GatewayExitStatus>& gatewayExitStatuses() {
    // Built at the first call and kept until the process ends, so callers may hold on to the
    // returned reference.
    static const std::vector<GatewayExitStatus> statuses{
        {0, "--help or --version; --check found no problem"},
        {1,
         "the broker cannot be reached, refuses the login or its certificate does not verify; "
         "the serial port cannot be opened; a thread or a descriptor could not be had (all of "
         "these may mend themselves: the service is started again)"},
        {2, "after SIGINT (the normal way to stop it)"},
        {15, "after SIGTERM: the same orderly stop as SIGINT"},
        {129, "after SIGHUP (a closed terminal): the same orderly stop"},
        {131, "after SIGQUIT: the same orderly stop"},
        {kExitConfigError,
         "a mistake no restart mends: a setting has a bad value, `Deviceld.txt` is missing, "
         "unusable or holds no usable identifier, a certificate cannot be read, an unknown "
         "option or a further argument of --check; --check found a problem (the service is not "
         "started again)"},
    };
    return statuses;
}

std::string gatewayVersionLine() {
    // The std::string comes first because two string literals cannot be joined with +.
    return std::string("positioning_gateway ") + GATEWAY_VERSION;
}

std::string gatewayUsage() {
    std::ostringstream text;
    // The exit 78 named here is plain text, while the table further down prints kExitConfigError:
    // a change of the constant has to be made here too.
    text
        << "Usage: positioning_gateway [SERIAL_DEVICE]\n"
           "       positioning_gateway --check [SERIAL_DEVICE]\n"
           "       positioning_gateway --reload-check [SERIAL_DEVICE]\n"
           "       positioning_gateway --help | --version\n"
           "\n"
           "Drives the positioning master on SERIAL_DEVICE (default /dev/ttyUSB0; Modbus RTU,\n"
           "115200 baud 8N1) and serves its tag positions over MQTT. --check reads and checks\n"
           "the settings, Deviceld.txt and the serial device's path as the start-up does, without\n"
           "waiting or connecting: one line per problem (exit 78), or a summary (exit 0).\n"
           "--reload-check (the service's reload) checks the same and, when all is well, leaves\n"
           "the settings in $RUNTIME_DIRECTORY for the running gateway, which takes them at the\n"
           "SIGHUP that follows without a new process where it can.\n"
           "\n"
           "Settings (environment variables; unset or empty means the default):\n";
    for (const GatewaySetting& setting : gatewaySettings()) {
        text << "  " << setting.name << " (default: " << setting.defaultText() << ")\n"
             << "      " << setting.meaning << "\n";
    }
    text << "\nExit statuses:\n";
    for (const GatewayExitStatus& status : gatewayExitStatuses()) {
        text << "  " << status.status << "  " << status.when << "\n";
    }
    return text.str();
}

// Decides by argv[1] alone. Other words that start with '-' are refused, `--check` and
// `--reload-check` included, so a caller has to deal with those two before it asks here.
std::optional<int> answerInfoOption(int argc, const char* const argv[], std::ostream& out,
                                    std::ostream& err) {
    if (argc < 2) {
        return std::nullopt;
    }
    const std::string_view argument = argv[1];
    if (argument == "--help") {
        out << gatewayUsage() << std::flush;
        return 0;
    }
    if (argument == "--version") {
        out << gatewayVersionLine() << '\n' << std::flush;
        return 0;
    }
    // The empty check guards front(), which is undefined on an empty view; an empty argument
    // therefore passes on like a device path.
    if (!argument.empty() && argument.front() == '-') {
        // Taken as a device path it would cost the start-up wait and end in a serial error.
        err << "错误：未知的选项 " << quoted_for_log(std::string(argument)) << "。\n"
            << gatewayUsage() << std::flush;
        return kExitConfigError;
    }
    // With argc 4, argv[2] and argv[3] get a warning line apiece and the start-up still goes on.
    if (argc > 2) {
        // Only the first argument is the serial device, and the others stay ignored as they
        // always were; but an operator who gave one means something by it, so it is named.
        for (int k = 2; k < argc; ++k) {
            print_line_as(err, LinePriority::warning, "警告：多余的参数 ", quoted_for_log(argv[k]),
                          " 已忽略（只有第一个参数是串口设备路径）。");
        }
    }
    return std::nullopt;
}
