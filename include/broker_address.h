#pragma once

// Where the broker is: the servers of GATEWAY_BROKER_HOST and GATEWAY_BROKER_PORT, parsed once
// into scheme, host and port, and the files of a TLS connection. The MQTT client is given each
// server's URI; the TCP probe takes the host and the port as they are, never the URI parsed back.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Files of a TLS connection. The certificate file may hold the private key too, so the key file
// is optional even with a client certificate.
struct TlsFiles {
    std::string ca_file;
    std::string cert_file;  // empty: no client certificate
    std::string key_file;   // empty: the key is in cert_file (or there is no client certificate)

    bool operator==(const TlsFiles&) const = default;
};

struct BrokerAddress {
    std::string scheme;  // "tcp", or "ssl" with TLS
    std::string host;    // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;

    // "tcp://broker.example:1883", "ssl://[::1]:8883": what the MQTT client connects to.
    std::string uri() const;

    bool operator==(const BrokerAddress&) const = default;
};

inline constexpr int kPlainPort = 1883;
inline constexpr int kTlsPort = 8883;

// Decimal 1 to 65535, digits only.
std::optional<int> parse_port(std::string_view text);

// "scheme://host:port", an IPv6 host in brackets: the form uri() makes. Empty for anything else.
std::optional<BrokerAddress> parse_broker_uri(std::string_view uri);

// Every server to try, in the order given, and the TLS files (set: every scheme is ssl).
struct BrokerEndpoints {
    std::vector<BrokerAddress> servers;
    std::optional<TlsFiles> tls;
};

// A broker setting that cannot be used: its name, its value and why, in words.
struct BrokerSettingProblem {
    const char* setting;
    std::string value;
    std::string why;
};

struct BrokerEndpointsCheck {
    BrokerEndpoints endpoints;  // empty when there is a problem
    std::optional<BrokerSettingProblem> problem;
};

// Reads GATEWAY_BROKER_CA_FILE, GATEWAY_BROKER_CERT_FILE, GATEWAY_BROKER_KEY_FILE,
// GATEWAY_BROKER_PORT and GATEWAY_BROKER_HOST through `value` (the value given, or the default)
// and stops at the first problem. The host list: comma-separated "host", "host:port", "[v6]" or
// "[v6]:port", blanks around an entry ignored; the port of an entry without one is
// GATEWAY_BROKER_PORT, else 1883, or 8883 with TLS.
BrokerEndpointsCheck read_broker_endpoints(
    const std::function<std::string(const char* name)>& value);
