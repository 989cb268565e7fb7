/*
 * Judges from the length of lost MQTT connections whether another client is pushing this one off
 * the broker, and words the log lines about it. Short connections in a row are counted up to a
 * limit; a takeover stated by the broker sets the count to that limit directly. The methods that
 * record a loss return true when the warning is to be logged, which happens once per run of
 * losses.
 */
#include "takeover_rule.h"

#include "console_line.h"
#include "mqtt_reason_code.h"

namespace {

// A pause in whole seconds, rounded, for a line.
std::string seconds_of(std::chrono::milliseconds pause) {
    // Halves go up: 1499 ms gives 1 and 1500 ms gives 2, while anything under 500 ms gives 0.
    return std::to_string((pause.count() + 500) / 1000);
}

}  // namespace

bool TakeoverRule::connectionLost(std::chrono::steady_clock::duration lasted) {
    // A connection of exactly kShortConnection already counts as long and ends the run.
    if (lasted >= kShortConnection) {
        short_connections_ = 0;
        return false;
    }
    // Capped where the pauses lengthen: a storm of any length fits the counter.
    if (short_connections_ < kShortConnectionsForTakeover) {
        ++short_connections_;
        // True only on the loss that reaches the limit: were it 3, losses would give false, false,
        // true, then false.
        return short_connections_ == kShortConnectionsForTakeover;
    }
    return false;
}

bool TakeoverRule::connectionLostAfterFailures() {
    short_connections_ = 0;
    return false;
}

bool TakeoverRule::asksToWait(int reason_code) {
    constexpr int kServerUnavailable = 0x88;
    constexpr int kServerBusy = 0x89;
    constexpr int kQuotaExceeded = 0x97;
    constexpr int kConnectionRateExceeded = 0x9F;
    return reason_code == kServerUnavailable || reason_code == kServerBusy ||
           reason_code == kQuotaExceeded || reason_code == kConnectionRateExceeded;
}

bool TakeoverRule::sessionTakenOver() {
    if (backingOff()) {
        return false;  // said already for this run
    }
    // With the count at its limit, short losses that follow return false from connectionLost and
    // bring no second warning.
    short_connections_ = kShortConnectionsForTakeover;
    return true;
}

std::string takeover_line(bool certain, const std::string& client_id) {
    const std::string tail = "（每个网关应有自己的 GATEWAY_MQTT_CLIENT_ID）";
    const std::string step =
        "重新连接的间隔延长到约 " + std::to_string(TakeoverRule::kTakeoverStep.count()) + " 秒。";
    if (certain) {
        return "警告：MQTT 代理以 " +
               mqtt_reason::text(mqtt_reason::kSessionTakenOver, mqtt_reason::Packet::disconnect) +
               " 断开了连接：另一个客户端使用了同一客户端标识 " + quoted_for_log(client_id) + tail +
               "；" + step;
    }
    return "警告：与 MQTT 代理的连接已连续 " +
           std::to_string(TakeoverRule::kShortConnectionsForTakeover) + " 次在建立后 " +
           std::to_string(TakeoverRule::kShortConnection.count()) +
           " 秒内断开：很可能另一个客户端使用了同一客户端标识 " + quoted_for_log(client_id) + tail +
           "，或代理不接受本网关的会话；" + step;
}

std::string busy_disconnect_line(int reason_code, std::chrono::milliseconds pause) {
    return "警告：代理表示过载（" +
           mqtt_reason::text(reason_code, mqtt_reason::Packet::disconnect) + "），约 " +
           seconds_of(pause) + " 秒后再重新连接。";
}

std::string reconnect_failed_line(const std::string& failures, int busy,
                                  std::chrono::milliseconds pause) {
    // Zero stands for no overload answer; then no pause is named.
    if (busy == 0) {
        return "错误：重新连接失败 - " + failures;
    }
    return "错误：重新连接失败 - " + failures + "；代理表示过载（" +
           mqtt_reason::text(busy, mqtt_reason::Packet::connack) + "），约 " + seconds_of(pause) +
           " 秒后再试。";
}
