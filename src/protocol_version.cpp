/*
 * Chooses between MQTT 5 and 3.1.1 for each broker and works out packet sizes against the
 * protocol's and the broker's limits. In automatic mode versionFor gives 5 unless a fallback is in
 * force for that server. A fallback begins at once through fallBack when the version is refused,
 * or through keep311 after a run of unanswered closes, which worthTrying311 helps to recognise. It
 * ends by time or through connectedWith5. The choice and the per-server entries share one mutex.
 */
#include "protocol_version.h"

#include "mqtt_reason_code.h"

std::optional<MqttVersionChoice> parse_mqtt_version(std::string_view text) {
    if (text == "auto") {
        return MqttVersionChoice::automatic;
    }
    if (text == "5") {
        return MqttVersionChoice::v5;
    }
    if (text == "3.1.1") {
        return MqttVersionChoice::v3_1_1;
    }
    return std::nullopt;
}

const char* mqtt_version_name(int version) {
    return version == kMqttVersion5 ? "5" : version == kMqttVersion311 ? "3.1.1" : "?";
}

void ProtocolVersionPolicy::setChoice(MqttVersionChoice choice) {
    std::lock_guard<std::mutex> lock(mutex_);
    choice_ = choice;
    // Fallbacks, runs of closes and said marks all go, so a later return to automatic begins with
    // 5 for every server.
    servers_.clear();
}

MqttVersionChoice ProtocolVersionPolicy::choice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return choice_;
}

// Reads a server's entry, so the caller must hold mutex_. A fallback runs out by the clock alone;
// nothing has to erase it.
bool ProtocolVersionPolicy::falls_back(const Server& server) const {
    return server.speaks_311_until && now_() < *server.speaks_311_until;
}

int ProtocolVersionPolicy::versionFor(const std::string& server) const {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (choice_) {
        case MqttVersionChoice::v5:
            return kMqttVersion5;
        case MqttVersionChoice::v3_1_1:
            return kMqttVersion311;
        case MqttVersionChoice::automatic:
            break;
    }
    // find, not operator[]: asking about an unknown server adds no entry, and the answer is 5.
    const auto known = servers_.find(server);
    return known != servers_.end() && falls_back(known->second) ? kMqttVersion311 : kMqttVersion5;
}

bool ProtocolVersionPolicy::fallBack(const std::string& server, int version, int return_code,
                                     int reason_code) {
    // A 3.1.1 broker answers an MQTT 5 CONNECT with its own refusal of the protocol level
    // (return code 1); a 5 broker that is told not to take 5 says 0x84. Any other refusal (a
    // password, a quota) is no matter of the version and would only repeat with 3.1.1.
    const bool version_refused = return_code == 1 ||
                                 return_code == mqtt_reason::kUnsupportedProtocolVersion ||
                                 reason_code == mqtt_reason::kUnsupportedProtocolVersion;
    std::lock_guard<std::mutex> lock(mutex_);
    if (choice_ != MqttVersionChoice::automatic || version != kMqttVersion5 || !version_refused) {
        return false;
    }
    // One explicit refusal is enough, unlike the closes counted in keep311.
    servers_[server].speaks_311_until = now_() + kAskFiveAgain;
    return true;
}

// Only answers the question and records nothing. The attempt must have ended in the first half of
// its timeout: with 10000 ms, 4999 ms passes and 5000 ms does not, so a slow or dead network is
// not taken for a broker that closes on 5.
bool ProtocolVersionPolicy::worthTrying311(const std::string& server, int version, int return_code,
                                           std::chrono::milliseconds elapsed,
                                           std::chrono::milliseconds timeout) const {
    constexpr int kNoMqttAnswer = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = servers_.find(server);
    return choice_ == MqttVersionChoice::automatic && version == kMqttVersion5 &&
           return_code == kNoMqttAnswer && elapsed * 2 < timeout &&
           (known == servers_.end() || !falls_back(known->second));
}

// Counts a close and returns true only when a fallback begins that has not yet been spoken of for
// this server. Closes during a running fallback are not counted and do not prolong it.
bool ProtocolVersionPolicy::keep311(const std::string& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    Server& known = servers_[server];
    if (falls_back(known)) {
        return false;
    }
    ++known.closes_in_a_row;
    if (known.closes_in_a_row < kClosesForFallback) {
        return false;
    }
    // Asked again after kAskFiveAgain, a broker that still closes on 5 is back on 3.1.1 at the
    // first close: the run stays.
    known.speaks_311_until = now_() + kAskFiveAgain;
    const bool first = !known.said;
    known.said = true;
    return first;
}

void ProtocolVersionPolicy::connectedWith5(const std::string& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = servers_.find(server);
    if (known != servers_.end()) {
        // The said mark is kept, so a later fallback of the same server does not count as the
        // first again.
        known->second.closes_in_a_row = 0;
        known->second.speaks_311_until.reset();
    }
}

// Shares the said mark with keep311: whichever comes first for a server gets true, the other
// false.
bool ProtocolVersionPolicy::firstWord(const std::string& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    Server& known = servers_[server];
    const bool first = !known.said;
    known.said = true;
    return first;
}

std::uint32_t maximum_packet_size(std::size_t max_message_bytes) {
    if (max_message_bytes == 0) {
        return 0;
    }
    // Compared before adding, so a huge limit cannot overflow the sum and the result fits 32 bits.
    if (max_message_bytes >= kLargestMqttPacket - kPublishOverheadBytes) {
        return kLargestMqttPacket;
    }
    return static_cast<std::uint32_t>(max_message_bytes + kPublishOverheadBytes);
}

namespace {

// How many bytes a variable byte integer of `value` takes.
std::size_t varint_bytes(std::size_t value) {
    // Each byte carries 7 bits: 127 takes one byte, 128 two, 16384 three.
    std::size_t bytes = 1;
    while (value >= 128) {
        value /= 128;
        ++bytes;
    }
    return bytes;
}

}  // namespace

// Example: topic 10, payload 100, QoS 1 under 3.1.1 gives 2 + 10 + 2 + 100 = 114 remaining, and 1
// + 1 + 114 = 116 in all. MQTT 5 without properties adds one byte for their zero length.
std::size_t publish_packet_bytes(std::size_t topic_bytes, std::size_t payload_bytes, int qos,
                                 bool mqtt5, std::size_t properties_bytes) {
    std::size_t remaining = 2 + topic_bytes + (qos > 0 ? 2 : 0) + payload_bytes;
    if (mqtt5) {
        remaining += varint_bytes(properties_bytes) + properties_bytes;
    }
    return 1 + varint_bytes(remaining) + remaining;
}

std::size_t correlation_data_bytes(std::size_t data_bytes) {
    // One byte of property identifier and two of length stand before the data.
    return 1 + 2 + data_bytes;
}

bool fits_broker_maximum(std::size_t packet_bytes, std::uint32_t broker_maximum) {
    // Zero means the broker named no maximum; the protocol's own still holds.
    if (broker_maximum == 0) {
        return packet_bytes <= kLargestMqttPacket;
    }
    return packet_bytes <= broker_maximum;
}

namespace {

std::string fallback_scope() {
    // count() gives a bare number and the text says minutes, so the constant must stay a duration
    // in minutes.
    return "对这一代理约 " + std::to_string(ProtocolVersionPolicy::kAskFiveAgain.count()) +
           " 分钟内不再尝试 MQTT 5（其他代理不受影响），之后再试。";
}

}  // namespace

std::string refused_five_line(const std::string& uri, const std::string& failure) {
    return "警告：MQTT 代理 " + uri + " 不接受 MQTT 5（" + failure +
           "），立即改用 MQTT 3.1.1 连接；" + fallback_scope();
}

// The text reports the 3.1.1 connection as made, so it is true only after that connection
// succeeded; refused_five_line speaks before it.
std::string closed_on_five_line(const std::string& uri, const std::string& failure) {
    return "警告：MQTT 代理 " + uri + " 收到 MQTT 5 的 CONNECT 后未作应答即关闭连接（" + failure +
           "），以 MQTT 3.1.1 连接成功；" + fallback_scope();
}
