#include "broker_limits.h"

#include "protocol_version.h"

void BrokerLimits::connected(int version, std::uint32_t maximum) {
    version_ = version;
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
        verdict.say = refused_.add(now, verdict.dropped);
    }
    return verdict;
}

void BrokerLimits::droppedIncoming(std::size_t bytes) {
    if (version_ != kMqttVersion5 && bytes > kRenewAfterDropAbove) {
        held_ = bytes;
    }
}
