/*
 * Turns the gateway's broker settings, fetched by name through a lookup function, into either a
 * complete settings object or one error line. The checks run in a fixed order and stop at the
 * first bad value, so a later step can rely on the earlier ones: the TLS files are settled before
 * the default port and the URI scheme, and these before the host list. The small parsers report
 * failure by return value, and the reason is wrapped with the setting's name and value. When a
 * check fails, the partly filled settings are emptied before the result leaves.
 */
#include "broker_settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr std::size_t kMaxClientIdBytes = 65535;  // an MQTT string holds at most this many
constexpr double kMaxStartupDelaySeconds = 86400;

// The value as it can stand inside one line: control characters become \xNN.
std::string shown(const std::string& value) {
    // The cast to unsigned matters: where char is signed, the bytes of UTF-8 text are negative and
    // would compare below 0x20, so Chinese text would come out escaped. A newline, 0x0A, is split
    // into its high half 0 and low half A and becomes \x0A.
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            text += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
        } else {
            text += c;
        }
    }
    return text;
}

std::string invalid(const char* name, const std::string& value, const std::string& why) {
    return std::string("错误：设置 ") + name + " 的值 \"" + shown(value) + "\" 无效：" + why +
           "，启动中止。";
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Strips blanks and tabs at both ends, so "a, b" gives the entries "a" and "b". Text of blanks
// alone becomes empty, which the entry parser then refuses.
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

// The colon is required, so bracketed decimal or hex digits alone do not pass. Dots are let
// through for the form that ends in a dotted IPv4 part.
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
        // The host holds at least "[]" here, so size - 2 cannot wrap. Empty brackets give an empty
        // view, refused for want of a colon.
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
            // Set even when nothing follows the colon: "[::1]:" then fails in parse_port instead
            // of quietly taking the default port.
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = entry.find(':');
        // A second colon can only be an IPv6 address without brackets, where the port could not be
        // told from the last group. The npos test comes first because npos + 1 wraps to 0.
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

// The type is checked before opening, since a directory may open without error and a pipe could
// block. The error_code overload keeps a failed lookup from throwing; opening the file then shows
// whether this process may read it.
bool readable_file(const std::string& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        return false;
    }
    std::ifstream in(path);
    return in.good();
}

}  // namespace

std::string environment_setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Digits only, so a sign or a blank is refused. The limit of five characters keeps the value at
// 99999 or less, which cannot overflow an int; "00080" is read as 80, while "000080" is too long.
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

// Accepts digits with an optional fraction, such as "2" or "2.5"; ".5", "2." and "1e3" are
// refused, since digits must stand on both sides of a point and nothing may follow.
std::optional<std::chrono::milliseconds> parse_startup_delay(std::string_view text) {
    std::size_t pos = 0;
    double seconds = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        seconds = seconds * 10 + (text[pos] - '0');
        ++pos;
        // Leaving inside the loop keeps a very long row of digits from growing the value further.
        // The limit itself is allowed; "86400.5" passes here and is caught by the last check.
        if (seconds > kMaxStartupDelaySeconds) {
            return std::nullopt;
        }
    }
    if (pos == 0) {
        return std::nullopt;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        double scale = 0.1;
        const std::size_t fraction_start = pos;
        while (pos < text.size() && is_digit(text[pos])) {
            seconds += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == fraction_start) {
            return std::nullopt;
        }
    }
    if (pos != text.size() || seconds > kMaxStartupDelaySeconds) {
        return std::nullopt;
    }
    // Adding 0.5 before the cast rounds to the nearest millisecond instead of cutting off:
    // "0.0126" gives 12.6, then 13.1, and so 13 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

namespace {

// May return with settings half filled, for example TLS files already stored when the port is bad,
// so callers go through read_broker_settings.
BrokerSettingsCheck check_settings(const SettingLookup& lookup) {
    BrokerSettingsCheck check;
    BrokerSettings& s = check.settings;

    const std::string delay_text = lookup("GATEWAY_STARTUP_DELAY_S");
    if (!delay_text.empty()) {
        const auto delay = parse_startup_delay(delay_text);
        if (!delay) {
            check.error = invalid("GATEWAY_STARTUP_DELAY_S", delay_text, "应为 0 到 86400 的秒数");
            return check;
        }
        s.startup_delay = *delay;
    }

    const std::string ca_file = lookup("GATEWAY_BROKER_CA_FILE");
    const std::string cert_file = lookup("GATEWAY_BROKER_CERT_FILE");
    const std::string key_file = lookup("GATEWAY_BROKER_KEY_FILE");
    // The CA file alone switches TLS on. Without it a client certificate or key is an error, not a
    // silent plain connection; if both are set, the certificate is the one named.
    if (!ca_file.empty()) {
        s.tls = TlsFiles{ca_file, cert_file, key_file};
    } else if (!cert_file.empty() || !key_file.empty()) {
        const char* name =
            !cert_file.empty() ? "GATEWAY_BROKER_CERT_FILE" : "GATEWAY_BROKER_KEY_FILE";
        check.error = invalid(name, !cert_file.empty() ? cert_file : key_file,
                              "客户端证书只用于 TLS 连接，需同时设置 GATEWAY_BROKER_CA_FILE");
        return check;
    }
    if (!key_file.empty() && cert_file.empty()) {
        check.error = invalid("GATEWAY_BROKER_KEY_FILE", key_file,
                              "私钥需与 GATEWAY_BROKER_CERT_FILE 一起设置");
        return check;
    }
    for (const auto& [name, path] : {std::pair{"GATEWAY_BROKER_CA_FILE", ca_file},
                                     std::pair{"GATEWAY_BROKER_CERT_FILE", cert_file},
                                     std::pair{"GATEWAY_BROKER_KEY_FILE", key_file}}) {
        if (!path.empty() && !readable_file(path)) {
            check.error = invalid(name, path, "文件不存在或无法读取");
            return check;
        }
    }

    // Three levels decide a port: the one written in the entry, else GATEWAY_BROKER_PORT, else the
    // default for TLS or plain. With the setting at 2000, "a,b:3000" gives a:2000 and b:3000.
    int default_port = s.tls ? kTlsPort : kPlainPort;
    const std::string port_text = lookup("GATEWAY_BROKER_PORT");
    if (!port_text.empty()) {
        const std::optional<int> port = parse_port(port_text);
        if (!port) {
            check.error = invalid("GATEWAY_BROKER_PORT", port_text, "应为 1 到 65535 的端口号");
            return check;
        }
        default_port = *port;
    }

    std::string hosts = lookup("GATEWAY_BROKER_HOST");
    if (hosts.empty()) {
        hosts = "localhost";
    }
    const std::string scheme = s.tls ? "ssl://" : "tcp://";
    // The list "a," becomes "a,,", which getline splits into "a" and an empty entry, and that is
    // refused; plain "a" becomes "a," and gives just the one.
    std::istringstream entries(hosts + ",");  // the extra comma makes a trailing one an entry
    for (std::string entry; std::getline(entries, entry, ',');) {
        std::string authority;
        std::string why;
        if (!parse_server_entry(trimmed(entry), default_port, authority, why)) {
            check.error = invalid("GATEWAY_BROKER_HOST", hosts, why);
            return check;
        }
        s.server_uris.push_back(scheme + authority);
    }

    s.username = lookup("GATEWAY_MQTT_USERNAME");
    s.password = lookup("GATEWAY_MQTT_PASSWORD");

    s.client_id = lookup("GATEWAY_MQTT_CLIENT_ID");
    for (const char c : s.client_id) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            check.error = invalid("GATEWAY_MQTT_CLIENT_ID", s.client_id, "不能含有控制字符");
            return check;
        }
    }
    // The message quotes the first 40 bytes, so that an oversized value does not fill the log.
    if (s.client_id.size() > kMaxClientIdBytes) {
        check.error =
            invalid("GATEWAY_MQTT_CLIENT_ID", s.client_id.substr(0, 40) + "...", "最长 65535 字节");
        return check;
    }
    return check;
}

}  // namespace

BrokerSettingsCheck read_broker_settings(const SettingLookup& lookup) {
    BrokerSettingsCheck check = check_settings(lookup);
    if (!check.ok()) {
        check.settings = BrokerSettings{};  // nothing half-checked is to be used
        check.settings.server_uris.clear();
    }
    return check;
}
