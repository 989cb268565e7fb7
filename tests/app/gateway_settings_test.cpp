// The settings: the table behind --help, the one reading of the environment with its checks
// (what is accepted, what the client then tries, the one line that stops the start-up for each
// kind of bad value), the seconds grammar, and the text of the wait.

#include "gateway_settings.h"
#include "filter_plane.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A readable file ("@FILE" in a case) and a directory ("@DIR"), made once for all cases.
class SettingFiles {
  public:
    // The body writes into dir_, so both members must already be set up; they are, as members are
    // initialised before the body runs. The stream is a temporary that closes at the end of the
    // statement, so the file is complete on disk before expand() hands out its path.
    SettingFiles() { std::ofstream(dir_ / "ca.pem") << "not parsed here\n"; }
    // Turns a placeholder in a case into a real path, which isn't known until the temporary
    // directory exists. Apart from "@DIR/", a placeholder must be the whole value; a host such as
    // "a,b:9" comes back unchanged.
    std::string expand(const std::string& value) const {
        if (value == "@FILE") {
            return (dir_ / "ca.pem").string();
        }
        if (value == "@DIR") {
            return dir_.string();
        }
        // The five characters of "@DIR/" are cut off and the rest is joined to the directory, so
        // "@DIR/reboot-request" names a file in it. "@DIR/" alone leaves an empty rest, and
        // joining that gives the directory with a trailing slash, which is the form one refused
        // case needs.
        if (value.rfind("@DIR/", 0) == 0) {
            return (dir_ / value.substr(5)).string();
        }
        // The constructor creates ca.pem alone, so this path has an existing parent directory but
        // no file.
        if (value == "@MISSING") {
            return (dir_ / "missing.pem").string();
        }
        return value;
    }

  private:
    // Must stay declared before dir_, which is initialised from temp_.path(); members are built in
    // order of declaration.
    test_support::TempDir temp_{"broker-settings"};
    const std::filesystem::path dir_ = temp_.path();
};

// Runs the reader on a map instead of the process environment, so cases can't affect each other or
// depend on the machine. The files are static: made on the first call and kept until the program
// ends, so a path in a returned result stays valid for later checks.
GatewaySettingsCheck read(const std::map<std::string, std::string>& env) {
    static const SettingFiles files;
    return read_gateway_settings([&](const char* name) {
        const auto it = env.find(name);
        // A name missing from the map reads as an empty string, the same as one set to "". The
        // reader can't tell the two apart, which is what the "empty means unset" case relies on.
        return it == env.end() ? std::string() : files.expand(it->second);
    });
}

// Puts the servers in their textual form, in the order held, so one comparison covers scheme,
// host, port and order.
std::vector<std::string> uris(const GatewaySettings& settings) {
    std::vector<std::string> uris;
    for (const BrokerAddress& server : settings.servers) {
        uris.push_back(server.uri());
    }
    return uris;
}

// The names are written out here rather than taken from the settings table. If the reader looked a
// setting up under another name, the map would not have it, the default would apply, and the tests
// that set it would fail.
const char kHost[] = "GATEWAY_BROKER_HOST";
const char kPort[] = "GATEWAY_BROKER_PORT";
const char kCa[] = "GATEWAY_BROKER_CA_FILE";
const char kCert[] = "GATEWAY_BROKER_CERT_FILE";
const char kKey[] = "GATEWAY_BROKER_KEY_FILE";
const char kId[] = "GATEWAY_MQTT_CLIENT_ID";
const char kDelay[] = "GATEWAY_STARTUP_DELAY_S";
const char kSilence[] = "GATEWAY_SERIAL_SILENCE_S";
const char kStatus[] = "GATEWAY_STATUS_TOPIC";
const char kRebootFile[] = "GATEWAY_REBOOT_REQUEST_FILE";
const char kOrder[] = "GATEWAY_BROKER_ORDER";
const char kConnectTimeout[] = "GATEWAY_BROKER_CONNECT_TIMEOUT_S";
const char kMaxBytes[] = "GATEWAY_MAX_MESSAGE_BYTES";
const char kStream[] = "GATEWAY_STREAM";
const char kStreamInterval[] = "GATEWAY_STREAM_INTERVAL_MS";
const char kTagAbsent[] = "GATEWAY_TAG_ABSENT_S";
const char kMqttVersion[] = "GATEWAY_MQTT_VERSION";
const char kClockCheck[] = "GATEWAY_CLOCK_CHECK";
const char kLinkInterval[] = "GATEWAY_LINK_INTERVAL_S";
const char kFilter[] = "GATEWAY_FILTER";
const char kFilterSpeed[] = "GATEWAY_FILTER_MAX_SPEED";
const char kProbe[] = "GATEWAY_PROBE";
const char kProbeTopic[] = "GATEWAY_PROBE_TOPIC";

// One environment that must be accepted, with the URIs expected from it in the order of the host
// list.
struct Accepted {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> servers;
};

TEST(Settings, AcceptedValuesGiveTheServersInOrder) {
    // An entry's own port wins over the common one: "a.example:2883,b.example" with port 1999
    // gives 2883 for the first and 1999 for the second. A CA file turns the scheme to ssl and the
    // default port to 8883, but a port that is given stays, so 1883 with TLS remains 1883.
    const std::vector<Accepted> cases = {
        {"nothing set", {}, {"tcp://localhost:1883"}},
        {"empty means unset", {{kHost, ""}, {kPort, ""}}, {"tcp://localhost:1883"}},
        {"host", {{kHost, "broker.example"}}, {"tcp://broker.example:1883"}},
        {"host and port", {{kHost, "10.0.0.5"}, {kPort, "1884"}}, {"tcp://10.0.0.5:1884"}},
        {"port bounds", {{kHost, "a:1,b:65535"}}, {"tcp://a:1", "tcp://b:65535"}},
        {"list, own and common ports",
         {{kHost, "a.example:2883,b.example"}, {kPort, "1999"}},
         {"tcp://a.example:2883", "tcp://b.example:1999"}},
        {"blanks around entries", {{kHost, " a , b:7 "}}, {"tcp://a:1883", "tcp://b:7"}},
        {"ipv6 in brackets",
         {{kHost, "[::1],[fe80::1]:1999"}},
         {"tcp://[::1]:1883", "tcp://[fe80::1]:1999"}},
        {"tls default port", {{kHost, "a,b:9"}, {kCa, "@FILE"}}, {"ssl://a:8883", "ssl://b:9"}},
        {"tls port given", {{kCa, "@FILE"}, {kPort, "1883"}}, {"ssl://localhost:1883"}},
        {"client certificate", {{kCa, "@FILE"}, {kCert, "@FILE"}}, {"ssl://localhost:8883"}},
        {"client certificate and key",
         {{kCa, "@FILE"}, {kCert, "@FILE"}, {kKey, "@FILE"}},
         {"ssl://localhost:8883"}},
        {"client id", {{kId, "gw-site-7/上海"}}, {"tcp://localhost:1883"}},
        {"delay", {{kDelay, "2.5"}}, {"tcp://localhost:1883"}},
    };
    for (const auto& c : cases) {
        const GatewaySettingsCheck check = read(c.env);
        // The matcher prints the error text itself on a mismatch, so a failing case shows why the
        // reader refused it.
        EXPECT_THAT(check.error, IsEmpty()) << c.what;
        EXPECT_THAT(uris(check.settings), ElementsAreArray(c.servers)) << c.what;
    }
}

// Reads once with nothing set, to pin the defaults, and once with nearly everything set to other
// values, so that a setting which is read but not passed on shows up as a default.
TEST(Settings, TheOtherValuesArePassedOn) {
    const GatewaySettingsCheck plain = read({});
    EXPECT_FALSE(plain.settings.tls.has_value());
    EXPECT_THAT(plain.settings.client_id, IsEmpty());
    EXPECT_EQ(plain.settings.startup_delay, milliseconds(30000));
    EXPECT_EQ(plain.settings.serial_silence, milliseconds(5000));
    EXPECT_THAT(plain.settings.status_topic, IsEmpty());
    EXPECT_THAT(plain.settings.reboot_request_file, IsEmpty());
    EXPECT_FALSE(plain.settings.shuffle_brokers);
    EXPECT_EQ(plain.settings.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(plain.settings.max_message_bytes, 65536u);
    EXPECT_FALSE(plain.settings.stream);
    EXPECT_EQ(plain.settings.stream_interval, milliseconds(100));
    EXPECT_EQ(plain.settings.tag_absent_after, milliseconds(5000));
    EXPECT_EQ(plain.settings.mqtt_version, "auto");
    EXPECT_EQ(plain.settings.clock_check, "kernel");
    EXPECT_EQ(plain.settings.link_interval, milliseconds(10000));
    EXPECT_FALSE(plain.settings.filter);
    // Left empty, the speed is the default of the plane the filter works in.
    EXPECT_EQ(plain.settings.filter_max_speed, 0);
    // A speed of 0 stands for "not set" and is replaced according to the second argument: 3000 for
    // false, 3 for true. That is why the text "0" is among the refused values of this setting. Any
    // default changed here has to be changed in filterSettingsFor() too.
    EXPECT_EQ(filterSettingsFor(plain.settings.filter_max_speed, false).max_speed, 3000);
    EXPECT_EQ(filterSettingsFor(plain.settings.filter_max_speed, true).max_speed, 3);
    // A speed that was set is taken as it is, whichever plane default would otherwise apply.
    EXPECT_EQ(filterSettingsFor(1.25, true).max_speed, 1.25);

    // The key file is left out on purpose: a certificate without a key is accepted, and the key
    // path is then expected to stay empty.
    const GatewaySettingsCheck full = read({{kCa, "@FILE"},
                                            {kCert, "@FILE"},
                                            {kId, "gw-7"},
                                            {kDelay, "0.25"},
                                            {"GATEWAY_MQTT_USERNAME", "gw"},
                                            {"GATEWAY_MQTT_PASSWORD", "s3cret"},
                                            {kSilence, "0.5"},
                                            {kStatus, "site-3/gw-7/status"},
                                            {kRebootFile, "@DIR/reboot-request"},
                                            {"GATEWAY_DEVICE_ID_DIR", "/etc/gw"},
                                            {kOrder, "shuffled"},
                                            {kConnectTimeout, "2.5"},
                                            {kMaxBytes, "1024"},
                                            {kStream, "on"},
                                            {kStreamInterval, "10"},
                                            {kTagAbsent, "1.5"},
                                            {kMqttVersion, "3.1.1"},
                                            {kClockCheck, "off"},
                                            {kLinkInterval, "2.5"},
                                            {kFilter, "on"},
                                            {kFilterSpeed, "1.25"},
                                            {kProbe, "off"},
                                            {kProbeTopic, "site-3/{id}/probe"}});
    ASSERT_TRUE(full.ok()) << full.error;
    // An assertion that ends the test, because the lines after it dereference the optional.
    ASSERT_TRUE(full.settings.tls.has_value());
    EXPECT_THAT(full.settings.tls->ca_file, HasSubstr("ca.pem"));
    // Both settings were given "@FILE", which expands to the same path, so equality shows that the
    // certificate path arrived without spelling out the temporary directory.
    EXPECT_EQ(full.settings.tls->cert_file, full.settings.tls->ca_file);
    EXPECT_THAT(full.settings.tls->key_file, IsEmpty());
    EXPECT_EQ(full.settings.client_id, "gw-7");
    EXPECT_EQ(full.settings.startup_delay, milliseconds(250));
    EXPECT_EQ(full.settings.username, "gw");
    EXPECT_EQ(full.settings.password, "s3cret");
    EXPECT_EQ(full.settings.serial_silence, milliseconds(500));
    EXPECT_EQ(full.settings.status_topic, "site-3/gw-7/status");
    EXPECT_THAT(full.settings.reboot_request_file, HasSubstr("/reboot-request"));
    EXPECT_EQ(full.settings.device_id_dir, "/etc/gw");
    EXPECT_TRUE(full.settings.shuffle_brokers);
    EXPECT_EQ(full.settings.connect_timeout, std::chrono::seconds(3));  // whole seconds, up
    EXPECT_EQ(full.settings.max_message_bytes, 1024u);
    EXPECT_TRUE(full.settings.stream);
    EXPECT_EQ(full.settings.stream_interval, milliseconds(10));
    EXPECT_EQ(full.settings.tag_absent_after, milliseconds(1500));
    // Both values lie on their upper bounds, which are accepted; 60001 and 3601 are in the refused
    // list. The lower bound of the interval is covered by the 10 above, with 9 refused.
    EXPECT_EQ(read({{kStreamInterval, "60000"}, {kTagAbsent, "3600"}}).settings.stream_interval,
              milliseconds(60000));
    EXPECT_EQ(full.settings.mqtt_version, "3.1.1");
    EXPECT_EQ(full.settings.clock_check, "off");
    EXPECT_EQ(full.settings.link_interval, milliseconds(2500));
    EXPECT_TRUE(full.settings.filter);
    EXPECT_EQ(full.settings.filter_max_speed, 1.25);
    EXPECT_FALSE(full.settings.probe);
    EXPECT_EQ(full.settings.probe_topic, "site-3/{id}/probe");
    EXPECT_TRUE(read({}).settings.probe);  // on unless set
    EXPECT_THAT(read({}).settings.probe_topic, IsEmpty());
}

// An environment that must be refused. The named setting is the one to be blamed, not necessarily
// the sole one present: a key with a CA file but no certificate is blamed on the key.
struct Refused {
    const char* setting;  // named in the line
    std::map<std::string, std::string> env;
};

TEST(Settings, EachBadValueStopsTheStartUpWithOneLineNamingIt) {
    // Numeric settings are tried just outside their range, such as 0 and 65536 for the port or 255
    // for the message size. Others fail on form although the number would fit, like "0000001883"
    // or "1e3". The client id with a zero byte needs the explicit length 3, as the string would
    // otherwise end after "g". The id of 65536 characters is one longer than an MQTT string can
    // be.
    const std::vector<Refused> cases = {
        {kPort, {{kPort, "abc"}}},
        {kPort, {{kPort, "0"}}},
        {kPort, {{kPort, "65536"}}},
        {kPort, {{kPort, "-1"}}},
        {kPort, {{kPort, "18 83"}}},
        {kPort, {{kPort, "1883x"}}},
        {kPort, {{kPort, "0000001883"}}},
        {kHost, {{kHost, "a,,b"}}},
        {kHost, {{kHost, "a,"}}},
        {kHost, {{kHost, ","}}},
        {kHost, {{kHost, "tcp://a:1883"}}},
        {kHost, {{kHost, "a:"}}},
        {kHost, {{kHost, "a:x"}}},
        {kHost, {{kHost, "a:70000"}}},
        {kHost, {{kHost, ":1883"}}},
        {kHost, {{kHost, "::1"}}},
        {kHost, {{kHost, "[::1"}}},
        {kHost, {{kHost, "[::1]1883"}}},
        {kHost, {{kHost, "[host]"}}},
        {kHost, {{kHost, "user@host"}}},
        {kHost, {{kHost, "a b"}}},
        {kCa, {{kCa, "@MISSING"}}},
        {kCa, {{kCa, "@DIR"}}},
        {kCert, {{kCert, "@FILE"}}},
        {kKey, {{kKey, "@FILE"}}},
        {kKey, {{kCa, "@FILE"}, {kKey, "@FILE"}}},
        {kCert, {{kCa, "@FILE"}, {kCert, "@MISSING"}}},
        {kKey, {{kCa, "@FILE"}, {kCert, "@FILE"}, {kKey, "@MISSING"}}},
        {kId, {{kId, "gw\n"}}},
        {kId, {{kId, std::string("g\0w", 3)}}},
        {kId, {{kId, std::string(65536, 'a')}}},
        {kDelay, {{kDelay, "abc"}}},
        {kDelay, {{kDelay, "-1"}}},
        {kDelay, {{kDelay, "86401"}}},
        {kDelay, {{kDelay, "1e3"}}},
        {kDelay, {{kDelay, " 5"}}},
        {kDelay, {{kDelay, "5."}}},
        {kDelay, {{kDelay, "nan"}}},
        {kDelay, {{kDelay, "99999999999999999999"}}},
        {kSilence, {{kSilence, "0.05"}}},
        {kSilence, {{kSilence, "0.099"}}},
        {kSilence, {{kSilence, "3600.001"}}},
        {kSilence, {{kSilence, "1e1"}}},
        {kSilence, {{kSilence, " 5"}}},
        {kSilence, {{kSilence, "0x10"}}},
        {kStatus, {{kStatus, "gw/+/status"}}},
        {kStatus, {{kStatus, "gw/\nstatus"}}},
        {kRebootFile, {{kRebootFile, "relative/reboot-request"}}},
        {kRebootFile, {{kRebootFile, "@DIR/"}}},
        {kRebootFile, {{kRebootFile, "@DIR/missing/reboot-request"}}},
        {kOrder, {{kOrder, "random"}}},
        {kOrder, {{kOrder, "Ordered"}}},
        {kConnectTimeout, {{kConnectTimeout, "0"}}},
        {kConnectTimeout, {{kConnectTimeout, "301"}}},
        {kMaxBytes, {{kMaxBytes, "255"}}},
        {kMaxBytes, {{kMaxBytes, "268435456"}}},
        {kMaxBytes, {{kMaxBytes, "64k"}}},
        {kMaxBytes, {{kMaxBytes, "99999999999"}}},
        {kProbe, {{kProbe, "yes"}}},
        {kProbe, {{kProbe, "OFF"}}},
        {kProbeTopic, {{kProbeTopic, "gw/#"}}},
        {kProbeTopic, {{kProbeTopic, "gw/+/probe"}}},
        {kStream, {{kStream, "yes"}}},
        {kStream, {{kStream, "ON"}}},
        {kStream, {{kStream, "1"}}},
        {kStreamInterval, {{kStreamInterval, "9"}}},
        {kStreamInterval, {{kStreamInterval, "60001"}}},
        {kStreamInterval, {{kStreamInterval, "0.5"}}},
        {kStreamInterval, {{kStreamInterval, "100ms"}}},
        {kStreamInterval, {{kStreamInterval, "-100"}}},
        {kStreamInterval, {{kStreamInterval, "9999999999"}}},
        {kTagAbsent, {{kTagAbsent, "0.5"}}},
        {kTagAbsent, {{kTagAbsent, "3601"}}},
        {kTagAbsent, {{kTagAbsent, "5s"}}},
        {kMqttVersion, {{kMqttVersion, "3"}}},
        {kMqttVersion, {{kMqttVersion, "5.0"}}},
        {kMqttVersion, {{kMqttVersion, "Auto"}}},
        {kClockCheck, {{kClockCheck, "on"}}},
        {kClockCheck, {{kClockCheck, "adjtimex"}}},
        {kLinkInterval, {{kLinkInterval, "0"}}},
        {kLinkInterval, {{kLinkInterval, "3601"}}},
        {kFilter, {{kFilter, "yes"}}},
        {kFilterSpeed, {{kFilterSpeed, "0"}}},
        {kFilterSpeed, {{kFilterSpeed, "-5"}}},
        {kFilterSpeed, {{kFilterSpeed, "fast"}}},
        {kFilterSpeed, {{kFilterSpeed, "1000001"}}},
    };
    for (const auto& c : cases) {
        // Label for failure messages. The map is sorted by name, so begin() may be a companion
        // setting rather than the bad one; the setting put in front settles which is meant. The
        // cut at 40 characters keeps the 65536-character client id out of the output.
        const std::string where =
            c.setting + std::string(" ") + c.env.begin()->second.substr(0, 40);
        const GatewaySettingsCheck check = read(c.env);
        EXPECT_FALSE(check.ok()) << where;
        // The prefix runs up to the quote that opens the value, so it checks which setting is
        // blamed, not merely that its name occurs somewhere in the line.
        EXPECT_THAT(check.error, StartsWith(std::string("错误：设置 ") + c.setting + " 的值 \""))
            << where;
        EXPECT_THAT(check.error, HasSubstr("启动中止")) << where;
        // Matters for values that contain a line break themselves, such as the client id "gw\n":
        // shown raw, they would split the message.
        EXPECT_EQ(check.error.find('\n'), std::string::npos) << where << ": one line";
        EXPECT_THAT(check.settings.servers, IsEmpty()) << where;
    }
}

TEST(Settings, ASerialSilenceOfZeroSwitchesTheRepeatedStartCommandOff) {
    // Zero is accepted in any spelling the seconds grammar allows, though it lies below the
    // smallest real value of 0.1. The gap between them is refused, as 0.05 and 0.099 in the list
    // above show.
    const std::vector<std::pair<const char*, milliseconds>> accepted = {
        {"0", 0ms}, {"0.0", 0ms}, {"000", 0ms}, {"0.1", 100ms}, {"3600", 3600s}, {"2.5", 2500ms},
    };
    for (const auto& [text, silence] : accepted) {
        const GatewaySettingsCheck check = read({{kSilence, text}});
        EXPECT_TRUE(check.ok()) << text << ": " << check.error;
        EXPECT_EQ(check.settings.serial_silence, silence) << text;
    }
    // Compared in full because the text has to state both parts of the rule, the special 0 and the
    // range from 0.1 to 3600.
    EXPECT_EQ(read({{kSilence, "0.05"}}).error,
              "错误：设置 GATEWAY_SERIAL_SILENCE_S 的值 \"0.05\" 无效：应为 0（不再重发）或 0.1 到 "
              "3600 的秒数，启动中止。");
}

TEST(Settings, TheLineShowsTheValueOnOneLine) {
    EXPECT_EQ(
        read({{kPort, "abc"}}).error,
        "错误：设置 GATEWAY_BROKER_PORT 的值 \"abc\" 无效：应为 1 到 65535 的端口号，启动中止。");
    EXPECT_EQ(read({{kHost, "::1"}}).error,
              "错误：设置 GATEWAY_BROKER_HOST 的值 \"::1\" 无效：IPv6 地址要写在方括号里，例如 "
              "[::1]:1883，启动中止。");
    // The expected text holds backslashes followed by letters, not control characters: a carriage
    // return and a line feed in the value must be shown escaped.
    EXPECT_THAT(read({{kId, "gw\r\n"}}).error, HasSubstr("\"gw\\r\\n\""));
}

TEST(Settings, ThePasswordIsNeverInALine) {
    // A password is taken as it is: nothing about it can stop the start-up and be printed.
    for (const char* password : {"", "with space", "a,b:c", "\n"}) {
        // Includes a line break, which is refused in a client id but must pass here: a refusal
        // quotes the value, and that would print the password.
        const GatewaySettingsCheck check =
            read({{"GATEWAY_MQTT_USERNAME", "gw"}, {"GATEWAY_MQTT_PASSWORD", password}});
        EXPECT_TRUE(check.ok()) << check.error;
    }
    // Here the start-up does stop, but because of another setting; the line may quote the port and
    // must not carry the password along.
    const GatewaySettingsCheck bad_port = read({{kPort, "x"}, {"GATEWAY_MQTT_PASSWORD", "pw-9"}});
    EXPECT_THAT(bad_port.error, ::testing::Not(HasSubstr("pw-9")));
}

TEST(Seconds, OneGrammarForEverySecondsSetting) {
    // Expected values are in milliseconds, rounded to the nearest: "0.0015" is 1.5 ms and gives 2,
    // "2.9994" is 2999.4 ms and gives 2999. Leading zeros are allowed, so "007" is 7000. "86400"
    // is the upper bound itself and still accepted.
    const std::vector<std::pair<const char*, long>> accepted = {
        {"0", 0},      {"30", 30000}, {"0.5", 500},  {"1.25", 1250},   {"86400", 86400000},
        {"007", 7000}, {"0.001", 1},  {"0.0015", 2}, {"2.9994", 2999},
    };
    for (const auto& [text, ms] : accepted) {
        const auto seconds = parse_seconds(text, 0s, 86400s);
        // Has to end the test on failure, since the next line dereferences the optional. Despite
        // the variable's name, its count is in milliseconds.
        ASSERT_TRUE(seconds.has_value()) << text;
        EXPECT_EQ(seconds->count(), ms) << text;
    }
    // What a looser reading would take (strtod) is refused here: one meaning per text.
    for (const char* text : {"", ".5", "5.", "1,5", "+1", "-1", "86400.5", "inf", "nan", "0x10",
                             "1e1", " 5", "5 ", "5s", "99999999999999999999"}) {
        // With bounds this wide, texts such as "5s", " 5" or "1e1" can fail on their form alone,
        // as 5 and 10 are within the range.
        EXPECT_FALSE(parse_seconds(text, 0s, 86400s).has_value()) << text;
    }
    // The same grammar with a lower bound above zero: 50 ms is below it and 3601 s above the upper
    // one, while exactly 100 ms is accepted, so the bounds are inclusive.
    EXPECT_FALSE(parse_seconds("0.05", 100ms, 3600s).has_value());
    EXPECT_FALSE(parse_seconds("3601", 100ms, 3600s).has_value());
    EXPECT_EQ(parse_seconds("0.1", 100ms, 3600s), std::optional<milliseconds>(100ms));
}

TEST(Settings, TheReaderReadsExactlyTheSettingsOfTheTable) {
    std::vector<std::string> looked_up;
    // Records each name the reader asks for and answers with an empty string. That makes every
    // setting count as unset, so no bad value can stop the reading before the remaining names are
    // looked up.
    read_gateway_settings([&](const char* name) {
        looked_up.emplace_back(name);
        return std::string();
    });
    std::vector<std::string> listed;
    for (const GatewaySetting& setting : gatewaySettings()) {
        listed.emplace_back(setting.name);
    }
    // The order of reading need not match the order of the table, so both lists are sorted first.
    // Duplicates are kept: a setting missing on either side, or looked up twice but listed once,
    // makes the comparison fail.
    std::sort(looked_up.begin(), looked_up.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(looked_up, listed);
}

// A wait and the number expected for it in the line, as text, since the formatting is what is
// tested.
struct WaitLineCase {
    std::chrono::milliseconds delay;
    const char* seconds;
};

TEST(StartupWaitLine, GivesTheLengthInSecondsWithoutTrailingZeros) {
    // Zeros are dropped after the decimal point but kept in whole numbers: 2500 ms gives "2.5" and
    // 250 ms "0.25", while 30 s stays "30". 1 ms needs all three decimals, and 86400 s is the
    // longest delay the setting accepts.
    const WaitLineCase cases[] = {
        {0ms, "0"},      {30s, "30"},    {2500ms, "2.5"},
        {250ms, "0.25"}, {1ms, "0.001"}, {86400s, "86400"},
    };
    for (const auto& c : cases) {
        // The whole line is compared, so the setting's name in it is pinned as well; renaming the
        // setting means changing this text too.
        EXPECT_EQ(startupWaitLine(c.delay),
                  std::string("等待 ") + c.seconds + " 秒后启动（GATEWAY_STARTUP_DELAY_S）...")
            << c.delay.count() << " ms";
    }
}

}  // namespace
