#include "gateway_settings.h"

#include <sstream>

#ifndef GATEWAY_VERSION
#error "GATEWAY_VERSION must be defined by the build"
#endif

std::string GatewaySetting::defaultText() const {
    if (default_value.empty()) {
        return std::string(empty_means);
    }
    std::string text(1, '`');
    text.append(default_value);
    text.push_back('`');
    return text;
}

const std::vector<GatewaySetting>& gatewaySettings() {
    static const std::vector<GatewaySetting> settings{
        {"GATEWAY_BROKER_HOST", "localhost", "",
         "broker host, or a comma-separated list of host or host:port (IPv6 in brackets), tried "
         "in this order at start-up and at every reconnection"},
        {"GATEWAY_BROKER_PORT", "", "1883, or 8883 with TLS",
         "broker port of the hosts given without one"},
        {"GATEWAY_BROKER_CA_FILE", "", "empty",
         "CA certificate (PEM); when set the gateway connects with TLS and accepts only a broker "
         "certificate of this CA that names the host"},
        {"GATEWAY_BROKER_CERT_FILE", "", "empty",
         "client certificate (PEM) for brokers that require one"},
        {"GATEWAY_BROKER_KEY_FILE", "", "empty",
         "private key of the client certificate, when it is not in the certificate file"},
        {"GATEWAY_MQTT_USERNAME", "", "empty", "broker user name (empty: no login is sent)"},
        {"GATEWAY_MQTT_PASSWORD", "", "empty",
         "broker password; never printed; keep it out of command lines"},
        {"GATEWAY_MQTT_CLIENT_ID", "", "the first IPv4 address",
         "MQTT client identifier; give every gateway its own where addresses repeat (NAT, "
         "shared brokers)"},
        {"GATEWAY_DEVICE_ID_DIR", "", "working directory",
         "directory holding `Deviceld.txt` (note the lower-case l)"},
        {"GATEWAY_STARTUP_DELAY_S", "30", "",
         "wait in seconds before anything is done (lets the board's network come up)"},
        {"GATEWAY_SERIAL_SILENCE_S", "5", "",
         "seconds without a valid report (0.1 to 3600) after which the start command is sent "
         "again, and again at that interval while the silence lasts"},
        {"GATEWAY_STATUS_TOPIC", "", "empty (off)",
         "topic of the retained health message {\"online\":true,\"serial\":\"streaming\"} "
         "(serial: opening, streaming, silent or lost); the last will {\"online\":false} goes "
         "to the same topic"},
    };
    return settings;
}

const std::vector<GatewayExitStatus>& gatewayExitStatuses() {
    static const std::vector<GatewayExitStatus> statuses{
        {0, "--help or --version"},
        {1,
         "a setting has a bad value; the broker cannot be reached, refuses the login or its "
         "certificate does not verify; the serial port cannot be opened; `Deviceld.txt` cannot "
         "be read or holds no usable identifier"},
        {2, "after SIGINT (the normal way to stop it)"},
        {15, "after SIGTERM: the same orderly stop as SIGINT"},
    };
    return statuses;
}

std::string gatewayVersionLine() {
    return std::string("positioning_gateway ") + GATEWAY_VERSION;
}

std::string gatewayUsage() {
    std::ostringstream text;
    text << "Usage: positioning_gateway [SERIAL_DEVICE]\n"
            "       positioning_gateway --help | --version\n"
            "\n"
            "Drives the positioning master on SERIAL_DEVICE (default /dev/ttyUSB0; Modbus RTU,\n"
            "115200 baud 8N1) and serves its tag positions over MQTT.\n"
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

std::optional<int> answerInfoOption(int argc, const char* const argv[], std::ostream& out) {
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
    return std::nullopt;
}

std::string startupWaitLine(std::chrono::milliseconds delay) {
    std::ostringstream seconds;
    const auto ms = delay.count();
    seconds << ms / 1000;
    if (ms % 1000 != 0) {
        // Down to the millisecond, without trailing zeros: 2.5, 0.25, 0.001.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        seconds << '.' << fraction;
    }
    return "等待 " + seconds.str() + " 秒后启动（GATEWAY_STARTUP_DELAY_S）...";
}
