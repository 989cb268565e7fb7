/*
 * Checks before a publish whether the packet fits the broker's maximum, and words the console line
 * for one that does not. connected() sets the version and limit that check() measures against.
 * droppedIncoming() separately remembers the size of a large discarded message, the kind of figure
 * held_buffer_cause() words as a reason to reconnect.
 */
#include "broker_limits.h"

#include "console_line.h"
#include "protocol_version.h"

void BrokerLimits::connected(int version, std::uint32_t maximum) {
    version_ = version;
    // Any version but MQTT 5 stores 0, so a limit from an earlier connection does not linger.
    maximum_.store(version == kMqttVersion5 ? maximum : 0, std::memory_order_relaxed);
}

BrokerLimits::Verdict BrokerLimits::check(std::size_t topic_bytes, std::size_t payload_bytes,
                                          int qos, std::size_t properties_bytes,
                                          Clock::time_point now) {
    Verdict verdict;
    const std::uint32_t largest = maximum();
    verdict.bytes = publish_packet_bytes(topic_bytes, payload_bytes, qos, version_ == kMqttVersion5,
                                         properties_bytes);
    verdict.fits = fits_broker_maximum(verdict.bytes, largest);
    if (!verdict.fits) {
        // Only packets that do not fit reach the limiter, which also fills in the dropped count.
        verdict.say = refused_.add(now, verdict.dropped);
    }
    return verdict;
}

void BrokerLimits::droppedIncoming(std::size_t bytes) {
    // A later qualifying drop overwrites held_, even with a smaller size.
    if (version_ != kMqttVersion5 && bytes > kRenewAfterDropAbove) {
        held_ = bytes;
    }
}

std::string too_large_line(const std::string& topic, const BrokerLimits::Verdict& verdict,
                           std::uint32_t maximum, bool response) {
    return std::string("错误：") + (response ? "响应主题 " : "主题 ") + quoted_for_log(topic) +
           " 上的" + (response ? "应答" : "消息") + "有 " + std::to_string(verdict.bytes) +
           " 字节，超过代理的最大报文长度 " + std::to_string(maximum) + " 字节，未发送" +
           (response ? "，只在位置主题上应答" : "") + "（" + std::to_string(verdict.dropped) +
           " 条消息因此未发送，此类消息每 " +
           std::to_string(BrokerLimits::kReportInterval.count()) + " 秒报告一次）。";
}

std::string held_buffer_cause(std::size_t held) {
    return "MQTT 3.1.1 下丢弃的 " + std::to_string(held) +
           " 字节消息仍占着 MQTT 库的读缓冲区，换用新的客户端重新连接以归还这些内存";
}
