#include "gateway_settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "command_rules.h"
#include "console_line.h"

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
        {"GATEWAY_BROKER_ORDER", "ordered", "",
         "ordered: the hosts are tried in the order given (the first is the primary); shuffled: "
         "each gateway tries them in an order of its own, drawn at start-up, which spreads a "
         "fleet over a cluster"},
        {"GATEWAY_BROKER_CONNECT_TIMEOUT_S", "10", "",
         "seconds (1 to 300) a connection attempt waits for the broker's answer before the next "
         "host is tried"},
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
         "wait in seconds (0 to 86400) before anything is done (lets the board's network come up)"},
        {"GATEWAY_SERIAL_SILENCE_S", "5", "",
         "seconds without a valid report (0.1 to 3600) after which the start command is sent "
         "again, and again at that interval while the silence lasts"},
        {"GATEWAY_STATUS_TOPIC", "", "empty (off)",
         "topic of the retained health message {\"online\":true,\"serial\":\"streaming\"} "
         "(serial: opening, streaming, silent or lost); the last will {\"online\":false} goes "
         "to the same topic; {id} in it stands for the device identifier"},
        {"GATEWAY_MAX_MESSAGE_BYTES", "65536", "",
         "largest message (256 to 268435455 bytes) taken on the command and application topics; "
         "a larger one is dropped with a line, unparsed"},
        {"GATEWAY_BINDINGS_FILE", "", "empty (off)",
         "absolute path of the file that keeps the tag bindings across restarts; written "
         "atomically on every change, read back at start-up with the rules of a bind"},
        {"GATEWAY_REBOOT_REQUEST_FILE", "", "empty (sudo reboot)",
         "absolute path of a file the reboot command creates instead of running sudo reboot, for "
         "a service manager that watches it and reboots (the package's path unit does)"},
        {"GATEWAY_HEALTH_INTERVAL_S", "0", "",
         "seconds (0 = off, or 5 to 86400) between two retained health messages with the "
         "gateway's counters on positioning/<device id>/health; one also goes out at each "
         "connection"},
        {"GATEWAY_WAIT_AT_START", "no", "",
         "yes: a broker that cannot be reached and a serial device that cannot be opened at "
         "start-up are waited for in the process, quietly, with the reconnection's pauses (one "
         "line when the wait begins, one when it ends); no: the start-up ends with exit status 1"},
        {"GATEWAY_STREAM", "off", "",
         "on: every tag's position is published as it moves on the retained topic "
         "positioning/<device id>/tags/<tag>, with its time and presence; off: only answers to "
         "requests"},
        {"GATEWAY_STREAM_INTERVAL_MS", "100", "",
         "milliseconds (10 to 60000): at most one stream message per tag this often; reports in "
         "between are coalesced into the latest"},
        {"GATEWAY_TAG_ABSENT_S", "5", "",
         "seconds (1 to 3600) without a report after which a tag is published as absent"},
    };
    return settings;
}

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxClientIdBytes = 65535;  // an MQTT string holds at most this many

std::string_view default_of(std::string_view name) {
    for (const GatewaySetting& setting : gatewaySettings()) {
        if (setting.name == name) {
            return setting.default_value;
        }
    }
    throw std::logic_error("no such setting: " + std::string(name));
}

// The one line for every bad value: the setting, its value (quoted, cut when long), and why.
std::string invalid(const char* name, const std::string& value, const std::string& why) {
    return std::string("错误：设置 ") + name + " 的值 " + quoted_for_log(value) + " 无效：" + why +
           "，启动中止。";
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

bool is_host_name(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool is_ipv6_literal(std::string_view host) {
    if (host.find(':') == std::string_view::npos) {
        return false;
    }
    for (const char c : host) {
        const bool ok =
            is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// One entry of the host list: "host", "host:port", "[v6]" or "[v6]:port". On success the URI
// authority ("host:port", brackets kept) is stored in `authority`; otherwise the reason.
bool parse_server_entry(const std::string& entry, int default_port, std::string& authority,
                        std::string& why) {
    if (entry.empty()) {
        why = "列表中有空的条目";
        return false;
    }
    if (entry.find("://") != std::string::npos) {
        why = "只写主机名和可选的端口（tcp:// 或 ssl:// 由 GATEWAY_BROKER_CA_FILE 决定）";
        return false;
    }
    std::string host;
    std::string port_text;
    bool has_port = false;
    if (entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string::npos) {
            why = "IPv6 地址缺少右方括号";
            return false;
        }
        host = entry.substr(0, close + 1);
        if (!is_ipv6_literal(std::string_view(host).substr(1, host.size() - 2))) {
            why = "方括号里不是 IPv6 地址";
            return false;
        }
        const std::string rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                why = "IPv6 地址的右方括号后只能是 :端口";
                return false;
            }
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = entry.find(':');
        if (colon != std::string::npos && entry.find(':', colon + 1) != std::string::npos) {
            why = "IPv6 地址要写在方括号里，例如 [::1]:1883";
            return false;
        }
        host = entry.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = entry.substr(colon + 1);
        }
        if (!is_host_name(host)) {
            why = "主机名 \"" + host + "\" 只能含字母、数字、点、连字符和下划线";
            return false;
        }
    }
    int port = default_port;
    if (has_port) {
        const std::optional<int> parsed = parse_port(port_text);
        if (!parsed) {
            why = "端口 \"" + port_text + "\" 应为 1 到 65535";
            return false;
        }
        port = *parsed;
    }
    authority = host + ":" + std::to_string(port);
    return true;
}

bool readable_file(const std::string& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        return false;
    }
    std::ifstream in(path);
    return in.good();
}

// The settings read so far and the first problem; every check below returns at once once
// there is one.
class Reader {
  public:
    explicit Reader(const SettingLookup& lookup) : lookup_(lookup) {}

    // The value given, or the table's default.
    std::string value(const char* name) const {
        const std::string given = lookup_(name);
        return given.empty() ? std::string(default_of(name)) : given;
    }

    std::chrono::milliseconds seconds(const char* name, std::chrono::milliseconds least,
                                      std::chrono::milliseconds most) {
        const std::string text = value(name);
        const auto parsed = parse_seconds(text, least, most);
        if (!parsed) {
            std::ostringstream why;
            why << "应为 " << std::chrono::duration<double>(least).count() << " 到 "
                << std::chrono::duration<double>(most).count() << " 的秒数";
            fail(name, text, why.str());
            return {};
        }
        return *parsed;
    }

    void fail(const char* name, const std::string& value, const std::string& why) {
        if (error_.empty()) {
            error_ = invalid(name, value, why);
        }
    }

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    const SettingLookup& lookup_;
    std::string error_;
};

void read_tls(Reader& in, GatewaySettings& s) {
    const std::string ca_file = in.value("GATEWAY_BROKER_CA_FILE");
    const std::string cert_file = in.value("GATEWAY_BROKER_CERT_FILE");
    const std::string key_file = in.value("GATEWAY_BROKER_KEY_FILE");
    if (!ca_file.empty()) {
        s.tls = TlsFiles{ca_file, cert_file, key_file};
    } else if (!cert_file.empty() || !key_file.empty()) {
        const char* name =
            !cert_file.empty() ? "GATEWAY_BROKER_CERT_FILE" : "GATEWAY_BROKER_KEY_FILE";
        in.fail(name, !cert_file.empty() ? cert_file : key_file,
                "客户端证书只用于 TLS 连接，需同时设置 GATEWAY_BROKER_CA_FILE");
        return;
    }
    if (!key_file.empty() && cert_file.empty()) {
        in.fail("GATEWAY_BROKER_KEY_FILE", key_file, "私钥需与 GATEWAY_BROKER_CERT_FILE 一起设置");
        return;
    }
    for (const auto& [name, path] : {std::pair{"GATEWAY_BROKER_CA_FILE", ca_file},
                                     std::pair{"GATEWAY_BROKER_CERT_FILE", cert_file},
                                     std::pair{"GATEWAY_BROKER_KEY_FILE", key_file}}) {
        if (!path.empty() && !readable_file(path)) {
            in.fail(name, path, "文件不存在或无法读取");
            return;
        }
    }
}

void read_servers(Reader& in, GatewaySettings& s) {
    int default_port = s.tls ? kTlsPort : kPlainPort;
    const std::string port_text = in.value("GATEWAY_BROKER_PORT");
    if (!port_text.empty()) {
        const std::optional<int> port = parse_port(port_text);
        if (!port) {
            in.fail("GATEWAY_BROKER_PORT", port_text, "应为 1 到 65535 的端口号");
            return;
        }
        default_port = *port;
    }
    const std::string hosts = in.value("GATEWAY_BROKER_HOST");
    const std::string scheme = s.tls ? "ssl://" : "tcp://";
    std::istringstream entries(hosts + ",");  // the extra comma makes a trailing one an entry
    for (std::string entry; std::getline(entries, entry, ',');) {
        std::string authority;
        std::string why;
        if (!parse_server_entry(trimmed(entry), default_port, authority, why)) {
            in.fail("GATEWAY_BROKER_HOST", hosts, why);
            return;
        }
        s.server_uris.push_back(scheme + authority);
    }
}

void read_broker_order(Reader& in, GatewaySettings& s) {
    const std::string order = in.value("GATEWAY_BROKER_ORDER");
    if (order == "shuffled") {
        s.shuffle_brokers = true;
    } else if (order != "ordered") {
        in.fail("GATEWAY_BROKER_ORDER", order, "应为 ordered 或 shuffled");
    }
}

void read_max_message_bytes(Reader& in, GatewaySettings& s) {
    constexpr std::size_t kLeast = 256;
    constexpr std::size_t kMost = 268435455;  // the largest an MQTT packet can be
    const std::string text = in.value("GATEWAY_MAX_MESSAGE_BYTES");
    std::size_t bytes = 0;
    bool digits = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        digits = digits && is_digit(c);
        bytes = digits ? bytes * 10 + static_cast<std::size_t>(c - '0') : 0;
    }
    if (!digits || bytes < kLeast || bytes > kMost) {
        in.fail("GATEWAY_MAX_MESSAGE_BYTES", text, "应为 256 到 268435455 的字节数");
        return;
    }
    s.max_message_bytes = bytes;
}

void read_client_id(Reader& in, GatewaySettings& s) {
    s.client_id = in.value("GATEWAY_MQTT_CLIENT_ID");
    for (const char c : s.client_id) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            in.fail("GATEWAY_MQTT_CLIENT_ID", s.client_id, "不能含有控制字符");
            return;
        }
    }
    if (s.client_id.size() > kMaxClientIdBytes) {
        in.fail("GATEWAY_MQTT_CLIENT_ID", s.client_id, "最长 65535 字节");
    }
}

void read_status_topic(Reader& in, GatewaySettings& s) {
    s.status_topic = in.value("GATEWAY_STATUS_TOPIC");
    // Empty turns the status off; otherwise it is a topic like those made of the identifier.
    if (s.status_topic.empty()) {
        return;
    }
    const command_rules::TopicProblem problem = command_rules::check_topic(s.status_topic);
    if (problem != command_rules::TopicProblem::none) {
        in.fail("GATEWAY_STATUS_TOPIC", s.status_topic,
                std::string("不能用作主题（") + command_rules::describe(problem) + "）");
    }
}

// A file the gateway creates: an absolute path in a directory that exists.
void read_file_to_create(Reader& in, const char* name, std::string& path) {
    path = in.value(name);
    if (path.empty()) {
        return;
    }
    const std::filesystem::path file(path);
    std::error_code ignored;
    if (!file.is_absolute() || !file.has_filename()) {
        in.fail(name, path, "应为文件的绝对路径");
    } else if (!std::filesystem::is_directory(file.parent_path(), ignored)) {
        in.fail(name, path, "所在的目录不存在");
    }
}

void read_health_interval(Reader& in, GatewaySettings& s) {
    const std::string text = in.value("GATEWAY_HEALTH_INTERVAL_S");
    const auto parsed = parse_seconds(text, 0s, 86400s);
    // More often than every 5 s would be a load on a fleet's broker, not a view of it.
    if (!parsed || (*parsed > 0s && *parsed < 5s)) {
        in.fail("GATEWAY_HEALTH_INTERVAL_S", text, "应为 0（关闭）或 5 到 86400 的秒数");
        return;
    }
    s.health_interval = *parsed;
}

void read_stream(Reader& in, GatewaySettings& s) {
    const std::string stream = in.value("GATEWAY_STREAM");
    if (stream != "on" && stream != "off") {
        in.fail("GATEWAY_STREAM", stream, "应为 on 或 off");
        return;
    }
    s.stream = stream == "on";
    const std::string interval = in.value("GATEWAY_STREAM_INTERVAL_MS");
    int ms = 0;
    bool digits = !interval.empty() && interval.size() <= 5;
    for (const char c : interval) {
        digits = digits && is_digit(c);
        ms = digits ? ms * 10 + (c - '0') : 0;
    }
    if (!digits || ms < 10 || ms > 60000) {
        in.fail("GATEWAY_STREAM_INTERVAL_MS", interval, "应为 10 到 60000 的毫秒数");
        return;
    }
    s.stream_interval = std::chrono::milliseconds(ms);
    s.tag_absent_after = in.seconds("GATEWAY_TAG_ABSENT_S", 1s, 3600s);
}

}  // namespace

std::string environment_setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::optional<int> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text,
                                                       std::chrono::milliseconds least,
                                                       std::chrono::milliseconds most) {
    // Whole milliseconds are counted exactly; digits past the third of the fraction round.
    constexpr int64_t kLimit = int64_t{1} << 50;  // far past any bound, far from overflow
    std::size_t pos = 0;
    int64_t ms = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        ms = ms * 10 + (text[pos] - '0') * 1000;
        if (ms > kLimit) {
            return std::nullopt;
        }
        ++pos;
    }
    if (pos == 0) {
        return std::nullopt;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t fraction_start = pos;
        int64_t scale = 100;
        bool round_up = false;
        while (pos < text.size() && is_digit(text[pos])) {
            if (scale > 0) {
                ms += (text[pos] - '0') * scale;
                scale /= 10;
            } else if (pos == fraction_start + 3) {
                round_up = text[pos] >= '5';
            }
            ++pos;
        }
        if (pos == fraction_start) {
            return std::nullopt;
        }
        ms += round_up ? 1 : 0;
    }
    if (pos != text.size() || ms < least.count() || ms > most.count()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

GatewaySettingsCheck read_gateway_settings(const SettingLookup& lookup) {
    GatewaySettingsCheck check;
    GatewaySettings& s = check.settings;
    Reader in(lookup);

    s.startup_delay = in.seconds("GATEWAY_STARTUP_DELAY_S", 0s, 86400s);
    read_tls(in, s);
    if (!in.failed()) {
        read_servers(in, s);
    }
    if (!in.failed()) {
        read_broker_order(in, s);
    }
    if (!in.failed()) {
        const std::chrono::milliseconds timeout =
            in.seconds("GATEWAY_BROKER_CONNECT_TIMEOUT_S", 1s, 300s);
        // The library counts whole seconds: a fraction counts as a second more.
        s.connect_timeout = std::chrono::ceil<std::chrono::seconds>(timeout);
    }
    s.username = in.value("GATEWAY_MQTT_USERNAME");
    s.password = in.value("GATEWAY_MQTT_PASSWORD");
    if (!in.failed()) {
        read_client_id(in, s);
    }
    s.device_id_dir = in.value("GATEWAY_DEVICE_ID_DIR");
    if (!in.failed()) {
        s.serial_silence = in.seconds("GATEWAY_SERIAL_SILENCE_S", 100ms, 3600s);
    }
    if (!in.failed()) {
        read_status_topic(in, s);
    }
    if (!in.failed()) {
        read_max_message_bytes(in, s);
    }
    if (!in.failed()) {
        read_file_to_create(in, "GATEWAY_BINDINGS_FILE", s.bindings_file);
    }
    if (!in.failed()) {
        read_file_to_create(in, "GATEWAY_REBOOT_REQUEST_FILE", s.reboot_request_file);
    }
    if (!in.failed()) {
        read_health_interval(in, s);
    }
    if (!in.failed()) {
        const std::string wait = in.value("GATEWAY_WAIT_AT_START");
        s.wait_at_start = wait == "yes";
        if (wait != "yes" && wait != "no") {
            in.fail("GATEWAY_WAIT_AT_START", wait, "应为 yes 或 no");
        }
    }
    if (!in.failed()) {
        read_stream(in, s);
    }
    if (in.failed()) {
        check.error = in.error();
        check.settings = GatewaySettings{};  // nothing half-checked is to be used
    }
    return check;
}

std::string device_id_file_path(const std::string& dir) {
    if (dir.empty()) {
        return "Deviceld.txt";
    }
    return dir.back() == '/' ? dir + "Deviceld.txt" : dir + "/Deviceld.txt";
}

const std::vector<GatewayExitStatus>& gatewayExitStatuses() {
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
         "option or a second argument; --check found a problem (the service is not started "
         "again)"},
    };
    return statuses;
}

std::string gatewayVersionLine() {
    return std::string("positioning_gateway ") + GATEWAY_VERSION;
}

std::string gatewayUsage() {
    std::ostringstream text;
    text
        << "Usage: positioning_gateway [SERIAL_DEVICE]\n"
           "       positioning_gateway --check [SERIAL_DEVICE]\n"
           "       positioning_gateway --help | --version\n"
           "\n"
           "Drives the positioning master on SERIAL_DEVICE (default /dev/ttyUSB0; Modbus RTU,\n"
           "115200 baud 8N1) and serves its tag positions over MQTT. --check reads and checks\n"
           "the settings, Deviceld.txt and the serial device's path as the start-up does, without\n"
           "waiting or connecting: one line per problem (exit 78), or a summary (exit 0).\n"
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
    if (!argument.empty() && argument.front() == '-') {
        // Taken as a device path it would cost the start-up wait and end in a serial error.
        err << "错误：未知的选项 " << quoted_for_log(std::string(argument)) << "。\n"
            << gatewayUsage() << std::flush;
        return kExitConfigError;
    }
    if (argc > 2) {
        // The serial device is the only argument: another one is a mistake, not something to
        // ignore.
        err << "错误：多余的参数 " << quoted_for_log(argv[2]) << "。\n"
            << gatewayUsage() << std::flush;
        return kExitConfigError;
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
