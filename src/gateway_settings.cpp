/*
 * Turns named text settings into one checked settings struct, or into a list of error lines when
 * something is wrong. A table gives each setting its default and its description, and the reading
 * asks a lookup supplied by the caller first and falls back on that table. Small read functions,
 * one for a setting or a related group, share a reader that collects the problems while they fill
 * the struct. The order of the calls matters: Home Assistant discovery is checked against the
 * status topic, and the metrics file against the health interval, so those must have been read
 * before. Helpers parse seconds exactly and word the start-up wait.
 */
#include "gateway_settings.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "clock_trust.h"
#include "command_rules.h"
#include "console_line.h"
#include "protocol_version.h"
#include "response_topic_rule.h"

// A default comes out in backquotes, as `localhost` for GATEWAY_BROKER_HOST; an entry without one
// gives its empty_means text unquoted, as "1883, or 8883 with TLS" for GATEWAY_BROKER_PORT. An
// entry whose default is empty therefore needs that third field, or the text is blank.
std::string GatewaySetting::defaultText() const {
    if (default_value.empty()) {
        return std::string(empty_means);
    }
    std::string text(1, '`');
    text.append(default_value);
    text.push_back('`');
    return text;
}

// Each entry is the name, the default, what an empty value means, and the description. The default
// is live: default_of hands it to the readers, so a change here changes how the gateway runs. The
// ranges in the descriptions are only text; the readers hold the real bounds in their own code and
// their own messages, and all of these have to be changed together. The vector is built at the
// first call and lasts until the process ends, so the reference may be kept.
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
         "again, and again at that interval while the silence lasts; 0: never (nor does the "
         "status then say silent)"},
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
        {"GATEWAY_MQTT_VERSION", "auto", "",
         "MQTT version: auto (5, and 3.1.1 for a while with a broker that refuses 5), 5 or "
         "3.1.1"},
        {"GATEWAY_HA_DISCOVERY", "off", "",
         "on: the gateway (its diagnostic sensors from the health message) and every tag that "
         "has reported (tracker, x, y, presence from the stream) are announced to Home Assistant "
         "by MQTT discovery, retained, at each connection and when Home Assistant says online; "
         "needs GATEWAY_STATUS_TOPIC; off: what was announced is removed at the next connection"},
        {"GATEWAY_HA_PREFIX", "homeassistant", "",
         "Home Assistant's discovery prefix: the configs go to <prefix>/<component>/.../config, "
         "and <prefix>/status saying online has them sent again"},
        {"GATEWAY_HA_STATE_FILE", "", "empty",
         "absolute path of the file that keeps the discovery topics announced, so that they are "
         "removed after a restart too when discovery is switched off or the prefix changes"},
        {"GATEWAY_METRICS_FILE", "", "empty (off)",
         "absolute path of a file written with every health message: the counters in "
         "Prometheus's text format (a temporary file renamed over it), for node_exporter's "
         "textfile collector (Debian: /var/lib/prometheus/node-exporter/*.prom); needs "
         "GATEWAY_HEALTH_INTERVAL_S"},
        {"GATEWAY_RESPONSE_TOPIC_PREFIXES", "", "empty (any topic outside the gateways')",
         "comma-separated prefixes (answers/,apps/): an MQTT 5 request's Response Topic gets its "
         "answer only when it starts with one of them; never under ser2dev/, app2dev/, "
         "positioning/, homeassistant/, a status topic or $"},
        {"GATEWAY_REBOOT_COMMAND", "on", "",
         "on: the reboot command (message type 2011) reboots the board; off: it is refused with "
         "a line, for sites where the applications on the broker are not trusted"},
        {"GATEWAY_REBOOT_MIN_INTERVAL_S", "0", "",
         "seconds (0 = no bound, or 60 to 604800): at most one reboot this often (across boots "
         "with a stamp file); the commands in between are refused with a line"},
        {"GATEWAY_REBOOT_STAMP_FILE", "", "empty (kept in memory)",
         "absolute path of the file that keeps the time of the last reboot the gateway started, "
         "so that the interval holds across boots"},
        {"GATEWAY_SITE_FILE", "", "empty (off)",
         "absolute path of the site file (JSON: the frame from raw units to metres, the floor "
         "plan, the zones and their hysteresis); with it the stream carries metres and zones, "
         "and each zone gets its state and its enter and leave events"},
        {"GATEWAY_CLOCK_CHECK", "kernel", "",
         "kernel: the system clock counts as synchronised when the kernel says so (adjtimex); "
         "until then every timestamped message carries \"synced\":false; off: the clock is "
         "taken as synchronised (kept by a source the kernel is not told of)"},
        {"GATEWAY_LINK_INTERVAL_S", "10", "",
         "seconds (1 to 3600): with the stream on, each tag's link figures (report rate, longest "
         "gap, age) over this window, retained on positioning/<device id>/tags/<tag>/link this "
         "often"},
        {"GATEWAY_FILTER", "off", "",
         "on: with the stream on, each tag's positions pass a constant-velocity filter with a "
         "speed gate, published as xf and yf beside the raw x and y (and xmf and ymf, metres, "
         "with a site file), rejected jumps counted in "
         "the health message; off: the stream as without it"},
        {"GATEWAY_FILTER_MAX_SPEED", "", "3000, or 3 with a site file",
         "the largest believable speed of a tag (0.001 to 1000000): a report implying more is a "
         "jump; in metres per second with a site file (GATEWAY_SITE_FILE), whose frame the "
         "filter then works in, else in raw coordinate units per second"},
        {"GATEWAY_PROBE", "on", "",
         "on: with each question of the broker watch a small message of the gateway's own goes "
         "out on the probe topic and must come back (a broker that answers but no longer "
         "delivers is noticed); off: nothing is sent on the probe topic"},
        {"GATEWAY_PROBE_TOPIC", "", "positioning/<device id>/probe",
         "topic of the delivery probe (subscribed and published by the gateway alone); {id} in "
         "it stands for the device identifier"},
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
    // A missing name is a mistake in the program, not in the configuration, hence an exception
    // instead of an error line. It shows only when the lookup gives nothing for that name, so a
    // misspelt name in a reader can go unnoticed while the setting is given.
    throw std::logic_error("no such setting: " + std::string(name));
}

// The one line for every bad value: the setting, its value (quoted, cut when long), and why.
std::string invalid(const char* name, const std::string& value, const std::string& why) {
    return std::string("错误：设置 ") + name + " 的值 " + quoted_for_log(value) + " 无效：" + why +
           "，启动中止。";
}

// Compares with the characters themselves: no locale plays a part, and a negative char is simply
// no digit, whereas std::isdigit must not be given one.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The settings read so far and every problem found, in the order of the reading.
class Reader {
  public:
    explicit Reader(const SettingLookup& lookup) : lookup_(lookup) {}

    // The value given, or the table's default.
    std::string value(const char* name) const {
        // Unset and empty count as the same, so an empty value cannot override a default: with
        // GATEWAY_HA_PREFIX given as empty, the prefix is still homeassistant.
        const std::string given = lookup_(name);
        return given.empty() ? std::string(default_of(name)) : given;
    }

    // Both bounds are allowed values. After a failure the result is zero, which may lie below the
    // least; the reading can go on with it because read_gateway_settings discards the settings
    // once an error is recorded.
    std::chrono::milliseconds seconds(const char* name, std::chrono::milliseconds least,
                                      std::chrono::milliseconds most) {
        const std::string text = value(name);
        const auto parsed = parse_seconds(text, least, most);
        if (!parsed) {
            std::ostringstream why;
            // Counting in double lets a bound of 100 ms print as 0.1. The stream shows six
            // significant digits, so 86400 prints as it is, but a bound of 1000000 would come out
            // as 1e+06.
            why << "应为 " << std::chrono::duration<double>(least).count() << " 到 "
                << std::chrono::duration<double>(most).count() << " 的秒数";
            fail(name, text, why.str());
            return {};
        }
        return *parsed;
    }

    // Only records the problem. The caller decides whether to return or to go on and look for
    // more.
    void fail(const char* name, const std::string& value, const std::string& why) {
        errors_.push_back(invalid(name, value, why));
    }

    // Tells of any problem since the reader was made, not just of the last setting read;
    // read_gateway_settings relies on this to skip its later steps.
    bool failed() const { return !errors_.empty(); }
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    // Held by reference, so the lookup has to outlive the reader. Do not construct a reader from a
    // temporary.
    const SettingLookup& lookup_;
    std::vector<std::string> errors_;
};

void read_broker(Reader& in, GatewaySettings& s) {
    // The broker settings are checked together elsewhere. The lambda passes each name through
    // Reader::value, so the table's defaults apply there too, and a name asked for must be in the
    // table. One problem at most is reported for the whole group, and servers and TLS are filled
    // in only when there is none.
    BrokerEndpointsCheck broker =
        read_broker_endpoints([&in](const char* name) { return in.value(name); });
    if (broker.problem) {
        in.fail(broker.problem->setting, broker.problem->value, broker.problem->why);
        return;
    }
    s.servers = std::move(broker.endpoints.servers);
    s.tls = std::move(broker.endpoints.tls);
}

void read_broker_order(Reader& in, GatewaySettings& s) {
    const std::string order = in.value("GATEWAY_BROKER_ORDER");
    if (order == "shuffled") {
        // Only shuffled sets the flag; ordered leaves the value the struct starts with.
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
    // Nine digits are enough for the upper bound and keep the sum below 1000000000, which fits
    // even a 32-bit size_t. Leading zeros count towards the nine, so 0000000256 is refused.
    bool digits = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        // Once false, this stays false: 12a4 gives 1, 12, then 0 to the end, and the check after
        // the loop refuses it. 1024 runs through 1, 10, 102 and 1024.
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
        // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
        // negative there, compare as less than 0x20 and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            in.fail("GATEWAY_MQTT_CLIENT_ID", s.client_id, "不能含有控制字符");
            return;
        }
    }
    // Counts bytes, not characters, as the length field of an MQTT string does. An empty
    // identifier passes both checks and is left for the default that the table describes.
    if (s.client_id.size() > kMaxClientIdBytes) {
        in.fail("GATEWAY_MQTT_CLIENT_ID", s.client_id, "最长 65535 字节");
    }
}

// 0 switches the repeated start command off; a silence shorter than 0.1 s would flood the line.
void read_serial_silence(Reader& in, GatewaySettings& s) {
    const std::string text = in.value("GATEWAY_SERIAL_SILENCE_S");
    const std::optional<std::chrono::milliseconds> silence = parse_seconds(text, 0s, 3600s);
    // The range given to parse_seconds cannot leave out the gap between 0 and 0.1, so it is tested
    // here, on the rounded value: 0.05 is 50 ms and refused, while 0.0996 rounds to 100 ms and
    // passes.
    if (!silence || (*silence > 0ms && *silence < 100ms)) {
        in.fail("GATEWAY_SERIAL_SILENCE_S", text, "应为 0（不再重发）或 0.1 到 3600 的秒数");
        return;
    }
    s.serial_silence = *silence;
}

// A topic setting: empty, or a topic like those made of the identifier.
void read_topic(Reader& in, const char* name, std::string& topic) {
    // Written before it is checked, so a refused topic stays in the struct until
    // read_gateway_settings resets it.
    topic = in.value(name);
    if (topic.empty()) {
        return;
    }
    const command_rules::TopicProblem problem = command_rules::check_topic(topic);
    if (problem != command_rules::TopicProblem::none) {
        in.fail(name, topic,
                std::string("不能用作主题（") + command_rules::describe(problem) + "）");
    }
}

void read_status_topic(Reader& in, GatewaySettings& s) {
    // Empty turns the status off.
    read_topic(in, "GATEWAY_STATUS_TOPIC", s.status_topic);
}

void read_probe(Reader& in, GatewaySettings& s) {
    const std::string probe = in.value("GATEWAY_PROBE");
    if (probe != "on" && probe != "off") {
        in.fail("GATEWAY_PROBE", probe, "应为 on 或 off");
        return;
    }
    // The topic is read even with the probe off, so a bad one stops the start-up in either case.
    s.probe = probe == "on";
    read_topic(in, "GATEWAY_PROBE_TOPIC", s.probe_topic);  // empty: the default topic
}

// A file the gateway creates: an absolute path in a directory that exists.
void read_file_to_create(Reader& in, const char* name, std::string& path) {
    path = in.value(name);
    if (path.empty()) {
        return;
    }
    const std::filesystem::path file(path);
    // With an error code, is_directory returns false where it would otherwise throw, for example
    // when a parent directory may not be searched. The user then gets an error line and the
    // remaining settings are still read.
    std::error_code ignored;
    // A path ending in a slash, such as /var/lib/gateway/, has no file name and is refused here.
    // The file itself need not exist yet; the next test asks only for its directory.
    if (!file.is_absolute() || !file.has_filename()) {
        in.fail(name, path, "应为文件的绝对路径");
    } else if (!std::filesystem::is_directory(file.parent_path(), ignored)) {
        in.fail(name, path, "所在的目录不存在");
    }
}

void read_health_interval(Reader& in, GatewaySettings& s) {
    const std::string text = in.value("GATEWAY_HEALTH_INTERVAL_S");
    // The range covers the values from 0 up; the test after it cuts out those above 0 and below 5
    // s, so 0 and 5 pass and 4.9 does not.
    const auto parsed = parse_seconds(text, 0s, 86400s);
    // More often than every 5 s would be a load on a fleet's broker, not a view of it.
    if (!parsed || (*parsed > 0s && *parsed < 5s)) {
        in.fail("GATEWAY_HEALTH_INTERVAL_S", text, "应为 0（关闭）或 5 到 86400 的秒数");
        return;
    }
    s.health_interval = *parsed;
}

// Unlike read_probe this goes on after a bad value, so that one run can report all three of its
// settings. What it stores meanwhile may be out of range and is thrown away with the rest at the
// end.
void read_stream(Reader& in, GatewaySettings& s) {
    const std::string stream = in.value("GATEWAY_STREAM");
    if (stream != "on" && stream != "off") {
        in.fail("GATEWAY_STREAM", stream, "应为 on 或 off");
    }
    s.stream = stream == "on";
    const std::string interval = in.value("GATEWAY_STREAM_INTERVAL_MS");
    int ms = 0;
    // Five digits hold the largest value allowed, and at most 99999 can build up, far within an
    // int.
    bool digits = !interval.empty() && interval.size() <= 5;
    for (const char c : interval) {
        digits = digits && is_digit(c);
        ms = digits ? ms * 10 + (c - '0') : 0;
    }
    if (!digits || ms < 10 || ms > 60000) {
        in.fail("GATEWAY_STREAM_INTERVAL_MS", interval, "应为 10 到 60000 的毫秒数");
    }
    s.stream_interval = std::chrono::milliseconds(ms);
    s.tag_absent_after = in.seconds("GATEWAY_TAG_ABSENT_S", 1s, 3600s);
}

// Looks at s.status_topic, so read_status_topic must have run before. It stops at its first
// problem and so adds one error at most.
void read_ha_discovery(Reader& in, GatewaySettings& s) {
    const std::string discovery = in.value("GATEWAY_HA_DISCOVERY");
    if (discovery != "on" && discovery != "off") {
        in.fail("GATEWAY_HA_DISCOVERY", discovery, "应为 on 或 off");
        return;
    }
    s.ha_discovery = discovery == "on";
    // Every entity is available while the gateway's status says online.
    if (s.ha_discovery && s.status_topic.empty()) {
        in.fail("GATEWAY_HA_DISCOVERY", discovery,
                "Home Assistant 发现需要状态主题 GATEWAY_STATUS_TOPIC（各实体的在线状态）");
        return;
    }
    // The prefix and the state file are checked with discovery off as well: according to the
    // table, what was announced earlier is then removed, and the state file keeps those topics.
    s.ha_prefix = in.value("GATEWAY_HA_PREFIX");
    const command_rules::TopicProblem problem = command_rules::check_topic(s.ha_prefix);
    if (problem != command_rules::TopicProblem::none) {
        in.fail("GATEWAY_HA_PREFIX", s.ha_prefix,
                std::string("不能用作主题（") + command_rules::describe(problem) + "）");
        return;
    }
    read_file_to_create(in, "GATEWAY_HA_STATE_FILE", s.ha_state_file);
}

void read_metrics_file(Reader& in, GatewaySettings& s) {
    // The call comes when nothing has failed so far, so a failure seen after this line is this
    // path's own. The test of failed() then keeps the same setting from getting a second error
    // line about the interval.
    read_file_to_create(in, "GATEWAY_METRICS_FILE", s.metrics_file);
    // The file is written with each health message, from the same figures.
    if (!in.failed() && !s.metrics_file.empty() && s.health_interval.count() == 0) {
        in.fail("GATEWAY_METRICS_FILE", s.metrics_file,
                "需要 GATEWAY_HEALTH_INTERVAL_S 不为 0（指标随健康消息写出）");
    }
}

}  // namespace

// The lookup for the process environment. An unset variable gives a null pointer, from which a
// std::string must not be built; it becomes an empty string, which Reader::value takes as not
// given. The copy also stays valid if the environment is changed later.
std::string environment_setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Accepts digits, optionally followed by a point and more digits, and nothing else: no sign,
// space, exponent or unit. Both bounds are allowed and are compared after rounding. Integers are
// used throughout, so 0.1 is exactly 100 ms. As an example, 2.0625 gives 2000, then adds 0, 60 and
// 2; the fourth digit, 5, rounds it up to 2063 ms.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text,
                                                       std::chrono::milliseconds least,
                                                       std::chrono::milliseconds most) {
    // Whole milliseconds are counted exactly; digits past the third of the fraction round.
    constexpr int64_t kLimit = int64_t{1} << 50;  // far past any bound, far from overflow
    std::size_t pos = 0;
    int64_t ms = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        // The sum is in milliseconds from the first digit on: 12 gives 1000, then 10000 + 2000 =
        // 12000.
        ms = ms * 10 + int64_t{text[pos] - '0'} * 1000;
        // Tested after each digit, because a text may hold any number of them. A sum that passes
        // is at most 2^50, and ten times that plus 9000 is still far below the int64_t limit, so
        // the next round cannot overflow.
        if (ms > kLimit) {
            return std::nullopt;
        }
        ++pos;
    }
    // Demands a digit before the point: .5 is refused, 0.5 is not. An empty text ends here too.
    if (pos == 0) {
        return std::nullopt;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t fraction_start = pos;
        // The weight of the next digit in milliseconds: 100, 10, 1, and then 0 by integer
        // division, which ends the adding.
        int64_t scale = 100;
        bool round_up = false;
        while (pos < text.size() && is_digit(text[pos])) {
            if (scale > 0) {
                ms += (text[pos] - '0') * scale;
                scale /= 10;
            } else if (pos == fraction_start + 3) {
                // The fourth digit alone decides the rounding: 0.0015 becomes 2 ms and 0.00149
                // becomes 1 ms. Later digits are only passed over, but they must still be digits.
                round_up = text[pos] >= '5';
            }
            ++pos;
        }
        // A point with no digit after it, as in 5., is refused.
        if (pos == fraction_start) {
            return std::nullopt;
        }
        // Added to the whole count, so a carry needs no special care: 0.9996 is 999 + 1 = 1000 ms.
        ms += round_up ? 1 : 0;
    }
    // Text left over means a character that does not belong: 5s stops at position 1 of 2, and
    // 1.2.3 at the second point.
    if (pos != text.size() || ms < least.count() || ms > most.count()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

// Works in two stages. Up to the MQTT version each setting is read whatever happened before, so
// one run can list several mistakes. After that each step runs only while nothing has failed, and
// adds one error at most. A new setting that depends on another belongs in the second stage, after
// the one it needs. An exception from default_of is not caught here.
GatewaySettingsCheck read_gateway_settings(const SettingLookup& lookup) {
    GatewaySettingsCheck check;
    GatewaySettings& s = check.settings;
    Reader in(lookup);

    s.startup_delay = in.seconds("GATEWAY_STARTUP_DELAY_S", 0s, 86400s);
    read_broker(in, s);
    read_broker_order(in, s);
    // A fraction is rounded up afterwards, so 1.2 becomes 2 s and the wait is not shorter than
    // asked for. The largest value, 300, is whole and stays within the range.
    const std::chrono::milliseconds timeout =
        in.seconds("GATEWAY_BROKER_CONNECT_TIMEOUT_S", 1s, 300s);
    // The library counts whole seconds: a fraction counts as a second more.
    s.connect_timeout = std::chrono::ceil<std::chrono::seconds>(timeout);
    s.username = in.value("GATEWAY_MQTT_USERNAME");
    // Taken as given, without a call of fail: that would put the value into an error line, and the
    // table promises that the password is not printed.
    s.password = in.value("GATEWAY_MQTT_PASSWORD");
    read_client_id(in, s);
    s.device_id_dir = in.value("GATEWAY_DEVICE_ID_DIR");
    read_serial_silence(in, s);
    // Has to come before read_ha_discovery, which refuses discovery when the status topic is
    // empty.
    read_status_topic(in, s);
    read_max_message_bytes(in, s);
    read_file_to_create(in, "GATEWAY_BINDINGS_FILE", s.bindings_file);
    read_file_to_create(in, "GATEWAY_REBOOT_REQUEST_FILE", s.reboot_request_file);
    // Has to come before read_metrics_file, which refuses a metrics file when the interval is 0.
    read_health_interval(in, s);
    const std::string wait = in.value("GATEWAY_WAIT_AT_START");
    s.wait_at_start = wait == "yes";
    if (wait != "yes" && wait != "no") {
        in.fail("GATEWAY_WAIT_AT_START", wait, "应为 yes 或 no");
    }
    read_stream(in, s);
    s.mqtt_version = in.value("GATEWAY_MQTT_VERSION");
    // The parse serves as a check alone; the setting itself is kept as text.
    if (!parse_mqtt_version(s.mqtt_version)) {
        in.fail("GATEWAY_MQTT_VERSION", s.mqtt_version, "应为 auto、5 或 3.1.1");
    }
    // From here on a step is skipped once anything has failed. The dependent checks would
    // otherwise judge values that were refused, and complain, for example, of a health interval of
    // 0 that the user did not set.
    if (!in.failed()) {
        read_ha_discovery(in, s);
    }
    if (!in.failed()) {
        read_metrics_file(in, s);
    }
    if (!in.failed()) {
        const std::string prefixes = in.value("GATEWAY_RESPONSE_TOPIC_PREFIXES");
        // Receives the prefix that was refused, so that the error line can name it beside the
        // whole list.
        std::string bad;
        if (!response_topic_rule::parse_prefixes(prefixes, s.response_topic_prefixes, bad)) {
            in.fail("GATEWAY_RESPONSE_TOPIC_PREFIXES", prefixes,
                    "前缀 " + quoted_for_log(bad) +
                        " 不能作为主题的开头（应为逗号分隔、不空、不含通配符、不以 $ 开头）");
        }
    }
    if (!in.failed()) {
        const std::string reboot = in.value("GATEWAY_REBOOT_COMMAND");
        s.reboot_command = reboot == "on";
        if (reboot != "on" && reboot != "off") {
            in.fail("GATEWAY_REBOOT_COMMAND", reboot, "应为 on 或 off");
        }
    }
    if (!in.failed()) {
        const std::string text = in.value("GATEWAY_REBOOT_MIN_INTERVAL_S");
        const auto parsed = parse_seconds(text, 0s, 604800s);
        // A bound under a minute would not outlast the reboot itself.
        if (!parsed || (*parsed > 0s && *parsed < 60s)) {
            in.fail("GATEWAY_REBOOT_MIN_INTERVAL_S", text, "应为 0（不限）或 60 到 604800 的秒数");
        } else {
            // Cuts a fraction off, so 90.5 becomes 90 s. Values above 0 and below 60 have been
            // refused already, so the cut cannot turn a bound into 0, which means no bound.
            s.reboot_min_interval = std::chrono::duration_cast<std::chrono::seconds>(*parsed);
        }
    }
    if (!in.failed()) {
        read_file_to_create(in, "GATEWAY_REBOOT_STAMP_FILE", s.reboot_stamp_file);
    }
    if (!in.failed()) {
        // This file is read, not created, so the directory test of read_file_to_create does not
        // apply. Only the form of the path is checked at this point, neither that the file exists
        // nor what it holds.
        s.site_file = in.value("GATEWAY_SITE_FILE");
        if (!s.site_file.empty() && !std::filesystem::path(s.site_file).is_absolute()) {
            in.fail("GATEWAY_SITE_FILE", s.site_file, "应为文件的绝对路径");
        }
    }
    if (!in.failed()) {
        const std::string clock_check = in.value("GATEWAY_CLOCK_CHECK");
        s.clock_check = clock_check;
        if (!parseClockCheck(clock_check)) {
            in.fail("GATEWAY_CLOCK_CHECK", clock_check, "应为 kernel 或 off");
        }
    }
    if (!in.failed()) {
        // Read with the stream off too, so a bad value stops the start-up even when the link
        // figures are not in use.
        s.link_interval = in.seconds("GATEWAY_LINK_INTERVAL_S", 1s, 3600s);
    }
    if (!in.failed()) {
        const std::string filter = in.value("GATEWAY_FILTER");
        s.filter = filter == "on";
        if (filter != "on" && filter != "off") {
            in.fail("GATEWAY_FILTER", filter, "应为 on 或 off");
        }
    }
    if (!in.failed()) {
        // A decimal number with up to three places: read as seconds are, in thousandths.
        const std::string speed = in.value("GATEWAY_FILTER_MAX_SPEED");
        // The parser's milliseconds stand for thousandths of a speed unit here: the bounds 1ms and
        // 1000000s mean 0.001 and 1000000. An empty text also gives no value, which is why it has
        // to be tested before the failed parse.
        const auto parsed = parse_seconds(speed, 1ms, 1000000s);
        if (speed.empty()) {
            s.filter_max_speed = 0;  // the default of the filter's plane
        } else if (!parsed) {
            in.fail("GATEWAY_FILTER_MAX_SPEED", speed,
                    "应为 0.001 到 1000000 的速度（有场地文件时为米/秒，否则为原始单位/秒）");
        } else {
            // 2.5 was parsed as 2500 and becomes 2.5 again. The least value is 0.001, and 0.0004
            // rounds to 0 and is refused, so a stored 0 can only mean that no speed was given.
            s.filter_max_speed = static_cast<double>(parsed->count()) / 1000;
        }
    }
    if (!in.failed()) {
        read_probe(in, s);
    }
    // Errors are in the order of the reading, and error repeats the first of them. The list is not
    // empty here, so front() is allowed.
    if (in.failed()) {
        check.errors = in.errors();
        check.error = check.errors.front();
        check.settings = GatewaySettings{};  // nothing half-checked is to be used
    }
    return check;
}

// An empty directory gives a bare file name, which the system resolves against the working
// directory. That case must come first, since back() needs a non-empty string. /data and /data/
// both give /data/Deviceld.txt.
std::string device_id_file_path(const std::string& dir) {
    if (dir.empty()) {
        return "Deviceld.txt";
    }
    return dir.back() == '/' ? dir + "Deviceld.txt" : dir + "/Deviceld.txt";
}

// Splits the delay with integers, so the text shows exactly the milliseconds that were parsed. It
// counts on a delay that is not negative, which the range of GATEWAY_STARTUP_DELAY_S ensures.
std::string startupWaitLine(std::chrono::milliseconds delay) {
    std::ostringstream seconds;
    const auto ms = delay.count();
    seconds << ms / 1000;
    if (ms % 1000 != 0) {
        // Down to the millisecond, without trailing zeros: 2.5, 0.25, 0.001.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        // Adding 1000 and dropping the first digit has kept the leading zeros: 250 gives 1250,
        // then 250, and here 25; 1 gives 1001 and then 001. The remainder is not 0, so a digit
        // other than 0 is there to be found.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        seconds << '.' << fraction;
    }
    return "等待 " + seconds.str() + " 秒后启动（GATEWAY_STARTUP_DELAY_S）...";
}
