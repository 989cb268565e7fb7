/*
 * Turns the broker settings, fetched by name through a caller's function, into a list of servers
 * and optional TLS files, or into the first problem found, with the setting's name and value. The
 * TLS settings are read before the hosts because they decide the scheme and the default port.
 * parse_authority does the splitting of host and port both for the host list and for
 * parse_broker_uri, which reads back the form that BrokerAddress::uri writes.
 */
#include "broker_address.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Strips spaces and tabs at both ends; text made of nothing else becomes empty, which read_servers
// then reports as an empty entry.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Checks characters only, so a dotted IPv4 address passes too, and whether the name resolves is
// not asked here. A colon is refused, which uri() relies on.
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

// Also a test of characters, not of structure. The colon is required, the dot admits an IPv4 tail,
// and a zone suffix with a percent sign is refused.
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

// The host and the port of "host", "host:port", "[v6]" or "[v6]:port"; the port is
// `default_port` when the text has none. Empty, with the reason in `why`, for anything else.
std::optional<std::pair<std::string, int>> parse_authority(std::string_view text, int default_port,
                                                           std::string& why) {
    std::string host;
    std::string_view port_text;
    bool has_port = false;
    // Brackets are handled first, because the colons inside them belong to the address and not to
    // a port. The host is kept without them.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            why = "IPv6 地址缺少右方括号";
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        if (!is_ipv6_literal(host)) {
            why = "方括号里不是 IPv6 地址";
            return std::nullopt;
        }
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                why = "IPv6 地址的右方括号后只能是 :端口";
                return std::nullopt;
            }
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        // With two or more colons and no brackets, the last group could be part of the address or
        // a port, so the text is refused rather than guessed at.
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) != std::string_view::npos) {
            why = "IPv6 地址要写在方括号里，例如 [::1]:1883";
            return std::nullopt;
        }
        host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = text.substr(colon + 1);
        }
        if (!is_host_name(host)) {
            why = "主机名 \"" + host + "\" 只能含字母、数字、点、连字符和下划线";
            return std::nullopt;
        }
    }
    int port = default_port;
    // has_port keeps a missing port apart from an empty one: "broker" takes the default, while
    // "broker:" hands empty text to parse_port and is refused.
    if (has_port) {
        const std::optional<int> parsed = parse_port(port_text);
        if (!parsed) {
            why = "端口 \"" + std::string(port_text) + "\" 应为 1 到 65535";
            return std::nullopt;
        }
        port = *parsed;
    }
    return std::pair{std::move(host), port};
}

// The type is checked first because opening a directory for reading can succeed on Linux. Opening
// the file then shows whether this process has the permission.
bool readable_file(const std::string& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        return false;
    }
    std::ifstream in(path);
    return in.good();
}

using Value = std::function<std::string(const char* name)>;

// The CA file alone switches TLS on. A certificate or key without it is refused, as the connection
// would otherwise be plain although the settings suggest TLS.
std::optional<BrokerSettingProblem> read_tls(const Value& value, BrokerEndpoints& endpoints) {
    const std::string ca_file = value("GATEWAY_BROKER_CA_FILE");
    const std::string cert_file = value("GATEWAY_BROKER_CERT_FILE");
    const std::string key_file = value("GATEWAY_BROKER_KEY_FILE");
    if (!ca_file.empty()) {
        endpoints.tls = TlsFiles{ca_file, cert_file, key_file};
    } else if (!cert_file.empty() || !key_file.empty()) {
        const bool cert = !cert_file.empty();
        return BrokerSettingProblem{cert ? "GATEWAY_BROKER_CERT_FILE" : "GATEWAY_BROKER_KEY_FILE",
                                    cert ? cert_file : key_file,
                                    "客户端证书只用于 TLS 连接，需同时设置 GATEWAY_BROKER_CA_FILE"};
    }
    // A certificate without a key is accepted, a key without a certificate is not.
    if (!key_file.empty() && cert_file.empty()) {
        return BrokerSettingProblem{"GATEWAY_BROKER_KEY_FILE", key_file,
                                    "私钥需与 GATEWAY_BROKER_CERT_FILE 一起设置"};
    }
    for (const auto& [name, path] : {std::pair{"GATEWAY_BROKER_CA_FILE", ca_file},
                                     std::pair{"GATEWAY_BROKER_CERT_FILE", cert_file},
                                     std::pair{"GATEWAY_BROKER_KEY_FILE", key_file}}) {
        if (!path.empty() && !readable_file(path)) {
            return BrokerSettingProblem{name, path, "文件不存在或无法读取"};
        }
    }
    return std::nullopt;
}

// Needs endpoints.tls already decided. GATEWAY_BROKER_PORT replaces the default for entries
// without a port of their own; the servers keep the order of the list.
std::optional<BrokerSettingProblem> read_servers(const Value& value, BrokerEndpoints& endpoints) {
    int default_port = endpoints.tls ? kTlsPort : kPlainPort;
    const std::string port_text = value("GATEWAY_BROKER_PORT");
    if (!port_text.empty()) {
        const std::optional<int> port = parse_port(port_text);
        if (!port) {
            return BrokerSettingProblem{"GATEWAY_BROKER_PORT", port_text,
                                        "应为 1 到 65535 的端口号"};
        }
        default_port = *port;
    }
    const std::string hosts = value("GATEWAY_BROKER_HOST");
    const std::string scheme = endpoints.tls ? "ssl" : "tcp";
    // "a,b," is read as a, b and an empty entry, and is refused. An empty setting also yields one
    // empty entry and ends the same way.
    std::istringstream entries(hosts + ",");  // the extra comma makes a trailing one an entry
    for (std::string entry; std::getline(entries, entry, ',');) {
        entry = trimmed(entry);
        std::string why;
        if (entry.empty()) {
            why = "列表中有空的条目";
        } else if (entry.find("://") != std::string::npos) {
            why = "只写主机名和可选的端口（tcp:// 或 ssl:// 由 GATEWAY_BROKER_CA_FILE 决定）";
        } else if (auto authority = parse_authority(entry, default_port, why)) {
            endpoints.servers.push_back(
                BrokerAddress{scheme, std::move(authority->first), authority->second});
            continue;
        }
        return BrokerSettingProblem{"GATEWAY_BROKER_HOST", hosts, why};
    }
    return std::nullopt;
}

}  // namespace

std::string BrokerAddress::uri() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<int> parse_port(std::string_view text) {
    // Five digits make at most 99999, so the sum below cannot overflow an int. Leading zeros count
    // as digits: "00080" is 80, "000080" is refused.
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

// Accepts any non-empty scheme. Nothing may follow the port: a trailing slash would become part of
// the port text and be refused.
std::optional<BrokerAddress> parse_broker_uri(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return std::nullopt;
    }
    const std::string_view authority = uri.substr(scheme_end + 3);
    const bool bracketed = !authority.empty() && authority.front() == '[';
    // In a bracketed host a colon proves nothing, so "]:" is looked for instead; "[::1]" alone has
    // no port and is refused.
    if (authority.empty() ||
        (bracketed ? authority.find("]:") : authority.find(':')) == std::string_view::npos) {
        return std::nullopt;  // a port is always given
    }
    std::string why;
    // The default of 0 is never returned, since the test above has made sure that a port is
    // written. The reason for a refusal is dropped.
    auto parsed = parse_authority(authority, 0, why);
    if (!parsed) {
        return std::nullopt;
    }
    return BrokerAddress{std::string(uri.substr(0, scheme_end)), std::move(parsed->first),
                         parsed->second};
}

// Stops at the first problem, so the hosts are not looked at while the TLS settings are wrong.
BrokerEndpointsCheck read_broker_endpoints(const Value& value) {
    BrokerEndpointsCheck check;
    check.problem = read_tls(value, check.endpoints);
    if (!check.problem) {
        check.problem = read_servers(value, check.endpoints);
    }
    if (check.problem) {
        // read_tls may have set the TLS files, and read_servers added some servers, before the
        // problem appeared.
        check.endpoints = BrokerEndpoints{};  // nothing half-read is to be used
    }
    return check;
}
