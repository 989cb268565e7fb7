#pragma once

// Which MQTT version each connection attempt speaks, and what MQTT 5 tells the broker about the
// size of what it may send. MQTT 5 lets the broker enforce the gateway's size bound and name
// why it drops the gateway; a broker that speaks only 3.1.1 refuses such a connection, and the
// gateway then speaks 3.1.1 with that broker, that one alone, for kAskFiveAgain, and asks 5
// again afterwards: a broker upgraded, or one whose refusal was a moment's, gets 5 back. Pure:
// no library; the clock is injected.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// GATEWAY_MQTT_VERSION: auto (5, and 3.1.1 with a broker that refuses 5), 5 or 3.1.1.
enum class MqttVersionChoice { automatic, v5, v3_1_1 };

// "auto", "5" or "3.1.1", exactly; anything else is empty.
std::optional<MqttVersionChoice> parse_mqtt_version(std::string_view text);

// The versions as the MQTT library numbers them (the protocol level byte of CONNECT).
inline constexpr int kMqttVersion311 = 4;
inline constexpr int kMqttVersion5 = 5;

// The versions by name, for the lines: "5", "3.1.1".
const char* mqtt_version_name(int version);

class ProtocolVersionPolicy {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // How long a fallback to 3.1.1 holds for a server before 5 is asked there again.
    static constexpr std::chrono::minutes kAskFiveAgain{10};
    // A version-5 attempt closed unanswered, then 3.1.1 connected: this many times in a row at
    // a server before the fallback holds. Once can be a broker that was still starting (a
    // mosquitto restart closes the first connections unanswered), which speaks 5 a moment later.
    static constexpr unsigned kClosesForFallback = 2;

    explicit ProtocolVersionPolicy(MqttVersionChoice choice = MqttVersionChoice::automatic,
                                   Now now = Clock::now)
        : choice_(choice), now_(std::move(now)) {}

    void setChoice(MqttVersionChoice choice);
    MqttVersionChoice choice() const;

    // The version of the next attempt at `server` (a URI of the broker list).
    int versionFor(const std::string& server) const;

    // After an attempt at `server` with `version` was refused: `return_code` is the library's
    // (1 for a 3.1.1 CONNACK that refuses the protocol level), `reason_code` the MQTT 5 CONNACK's
    // (0x84 Unsupported Protocol Version), 0 when there is none. True when the broker does not
    // speak 5 and the gateway falls back: the next attempt at `server` is to be made at once,
    // with 3.1.1, and so is every later one for kAskFiveAgain. A refusal is an answer that
    // holds: no second one is waited for.
    bool fallBack(const std::string& server, int version, int return_code, int reason_code);

    // After an attempt at `server` with `version` got no MQTT answer at all (`return_code` -1)
    // and ended after `elapsed` of the connect time-out `timeout`: true when one attempt with
    // 3.1.1 is to follow at once. A broker that speaks only 3.1.1 need not refuse 5: RabbitMQ
    // 3.10 reads the CONNECT by the 3.1.1 layout, fails on its properties and closes the
    // connection unanswered. A broker that is away or frozen fails alike with either version,
    // a frozen one only at the time-out, so only an early end counts; the caller also checks
    // that the port takes connections, and calls keep311 once the 3.1.1 attempt connects.
    bool worthTrying311(const std::string& server, int version, int return_code,
                        std::chrono::milliseconds elapsed, std::chrono::milliseconds timeout) const;

    // The 3.1.1 try after a version-5 attempt closed unanswered connected. The
    // kClosesForFallback-th time in a row the fallback holds (every later attempt at `server`
    // speaks 3.1.1 for kAskFiveAgain); before that the next connection asks 5 again. True when the
    // fallback holds for the first time at `server`: the moment to say so.
    bool keep311(const std::string& server);
    // A version-5 attempt at `server` connected: the run of closes there starts afresh.
    void connectedWith5(const std::string& server);

    // True the first time it is asked for `server` (the line about a fallback is said once per
    // broker, however often 5 is asked again).
    bool firstWord(const std::string& server);

  private:
    struct Server {
        std::optional<Clock::time_point> speaks_311_until;  // the fallback, while it holds
        unsigned closes_in_a_row = 0;
        bool said = false;
    };
    bool falls_back(const Server& server) const;

    mutable std::mutex mutex_;
    MqttVersionChoice choice_;
    const Now now_;
    std::map<std::string, Server> servers_;
};

// The warnings of a fallback to 3.1.1 with the broker at `uri`: after it refused 5 with
// `failure`, or after it closed version 5 attempts unanswered (the last with `failure`) and
// took 3.1.1. Each says that the fallback holds for that broker only, and for how long.
std::string refused_five_line(const std::string& uri, const std::string& failure);
std::string closed_on_five_line(const std::string& uri, const std::string& failure);

// The Maximum Packet Size the gateway announces in an MQTT 5 CONNECT for a message bound of
// `max_message_bytes` (0: no bound, nothing announced: returns 0). The broker never sends a
// larger packet, so a message beyond the bound never reaches the gateway's memory. The bound is
// on the payload; a PUBLISH packet adds its fixed header, the topic, a packet identifier and
// its properties, of which the gateway reads the Response Topic and the Correlation Data. Each
// of the three may be as long as MQTT allows (65535 bytes): a request with the longest topic the
// gateway accepts as a binding must not be dropped by the broker unseen.
std::uint32_t maximum_packet_size(std::size_t max_message_bytes);

// What maximum_packet_size adds to the message bound: the three strings at their longest with
// their two length bytes and one property identifier each (topic: no identifier), the fixed
// header at its longest (5), the packet identifier (2), the property length at its longest (4)
// and 32 bytes for the small properties a publisher may add (payload format, expiry, topic
// alias, subscription identifiers).
inline constexpr std::size_t kPublishOverheadBytes =
    (2 + 65535) + 2 * (1 + 2 + 65535) + 5 + 2 + 4 + 32;

// The largest packet MQTT can carry: 268435455 bytes after a fixed header of 5.
inline constexpr std::uint32_t kLargestMqttPacket = 268435455u + 5u;

// The bytes of a PUBLISH packet: fixed header, topic, packet identifier (QoS 1 and 2), on MQTT 5
// the properties' length and `properties_bytes` of properties, and the payload.
std::size_t publish_packet_bytes(std::size_t topic_bytes, std::size_t payload_bytes, int qos,
                                 bool mqtt5, std::size_t properties_bytes = 0);

// The bytes the Correlation Data property takes in a packet (identifier, length, data).
std::size_t correlation_data_bytes(std::size_t data_bytes);

// Whether a packet of `packet_bytes` fits a broker whose CONNACK said `broker_maximum` (0: it
// said nothing, and the protocol's own limit holds).
bool fits_broker_maximum(std::size_t packet_bytes, std::uint32_t broker_maximum);
