/*
 * Tests whether a broker really delivers, by sending numbered messages and watching for them to
 * come back. After start() fixes the topic, next() builds each message and heard() sorts incoming
 * text into own, another gateway's or unrelated. An own message marks the broker as delivering,
 * while refusedOn() counts misses until a broker that has not delivered is left off, and next()
 * then has nothing to send there. The per-broker sets and the miss count are guarded by mutex_;
 * the highest number returned is an atomic.
 */
#include "delivery_probe.h"

#include <cstdlib>
#include <random>
#include <utility>

#include "console_line.h"

namespace {

constexpr std::string_view kPrefix = "{\"probe\":";
constexpr std::string_view kFrom = ",\"from\":\"";

}  // namespace

DeliveryProbe::DeliveryProbe(std::string instance) : instance_(std::move(instance)) {}

// Number 7 from instance "ab" gives {"probe":7,"from":"ab"}. The instance goes in unescaped, so it
// must hold no quote or backslash; the hex digits of draw_probe_token() meet that.
std::string DeliveryProbe::payload(std::uint64_t number, std::string_view instance) {
    std::string text(kPrefix);
    text += std::to_string(number);
    text += kFrom;
    text += instance;
    text += "\"}";
    return text;
}

bool DeliveryProbe::start(const std::string& topic) {
    if (active()) {
        return false;
    }
    topic_ = topic;
    // Stored after topic_ with release order, so a thread that sees the flag through an acquire
    // load sees the topic too.
    active_.store(true, std::memory_order_release);
    return true;
}

DeliveryProbe::Message DeliveryProbe::next(const std::string& broker) {
    if (!active() || leftOff(broker)) {
        return {};
    }
    const std::uint64_t number = ++sent_;
    return {number, payload(number, instance_)};
}

DeliveryProbe::Heard DeliveryProbe::arrived(std::string_view text) {
    if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
        return Heard::not_probe;
    }
    // strtoull needs a terminated string, which a string_view does not promise. `after` points
    // into this copy, so the copy must outlive it.
    const std::string rest(text.substr(kPrefix.size()));
    char* end = nullptr;
    const std::uint64_t number = std::strtoull(rest.c_str(), &end, 10);
    const std::string_view after(end);
    // A message without an instance is one of a gateway from before the token: not a twin's
    // for sure, and counted as the gateway's own.
    if (after.substr(0, kFrom.size()) == kFrom) {
        const std::string_view from = after.substr(kFrom.size());
        // The closing quote is compared too: without it, instance "ab" would take a message from
        // "abc" for its own.
        if (from.substr(0, instance_.size()) != instance_ ||
            from.substr(instance_.size(), 1) != "\"") {
            return Heard::twin;
        }
    }
    std::uint64_t seen = back_.load();
    // Raises back_ to the highest number heard and never lowers it: with 7 stored, a late 5
    // changes nothing. A failed exchange reloads `seen`, so the comparison is made afresh.
    while (number > seen && !back_.compare_exchange_weak(seen, number)) {
    }
    return Heard::own;
}

bool DeliveryProbe::missed(const std::string& broker) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (delivered_on_.count(broker) != 0 || left_off_.count(broker) != 0) {
        return false;  // it did come back there: a broker that stopped delivering, not its rules
    }
    // The count belongs to one broker at a time: a miss on another one starts it again from zero.
    if (misses_broker_ != broker) {
        misses_broker_ = broker;
        misses_ = 0;
    }
    if (++misses_ < kMissesForRefusal) {
        return false;
    }
    // From here on the check at the top returns false for this broker, so true comes once for the
    // refusal.
    left_off_.insert(broker);
    return true;
}

void DeliveryProbe::cameBack(const std::string& broker) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_on_.insert(broker);
    // A late return lifts the refusal, and the entry in delivered_on_ keeps missed() from refusing
    // this broker again.
    left_off_.erase(broker);
    if (misses_broker_ == broker) {
        misses_ = 0;
    }
}

bool DeliveryProbe::leftOff(const std::string& broker) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_off_.count(broker) != 0;
}

bool DeliveryProbe::firstTwin() {
    // exchange() hands back the old value, so a single caller gets true even when several threads
    // ask at once.
    return !twin_said_.exchange(true);
}

std::string probe_twin_line(const std::string& topic) {
    return "警告：在探测主题 " + quoted_for_log(topic) +
           " 上收到另一个网关的探测消息：两个网关使用了同一设备标识（每个网关"
           "应有自己的设备标识，它们的命令和位置主题也相同）。";
}

std::string probe_refused_line(const std::string& broker, const std::string& topic) {
    return "警告：MQTT 代理 " + broker + " 从未把网关的探测消息（主题 " + quoted_for_log(topic) +
           "）投递回来，很可能代理的访问规则不允许发布或订阅它；此后不再在这一代理上"
           "探测投递（请在访问规则中允许该主题）。";
}

std::string probe_renew_line(long long seconds) {
    return "警告：代理仍在应答，但 " + std::to_string(seconds) +
           " 秒内没有把网关自己的探测消息投递回来（也没有别的消息），重新订阅全部主题。";
}

std::string probe_reconnect_line() {
    return "错误：重新订阅后代理仍没有投递网关自己的探测消息，断开并重新连接。";
}

std::optional<std::string> DeliveryProbe::heard(std::string_view payload,
                                                const std::string& broker) {
    switch (arrived(payload)) {
        case Heard::own:
            cameBack(broker);
            break;
        case Heard::twin:
            // Each of the two hears the other's probe: both say so.
            if (firstTwin()) {
                return probe_twin_line(topic());
            }
            break;
        case Heard::not_probe:
            break;
    }
    return std::nullopt;
}

bool DeliveryProbe::refusedOn(const std::string& broker, std::string& line) {
    if (missed(broker)) {
        // Never once back on this broker: its rules refuse the probe, most likely, and a
        // reconnection would change nothing. Said once; the probe is left off there.
        line = probe_refused_line(broker, topic());
        return true;
    }
    // Still true on later calls, with `line` untouched, so the caller can tell a known refusal
    // from a new one by the text. missed() has released the mutex by now; leftOff() takes it
    // again.
    return leftOff(broker);
}

std::string draw_probe_token() {
    std::random_device random;
    const char* digits = "0123456789abcdef";
    std::string token;
    for (int k = 0; k < 16; ++k) {
        token.push_back(digits[random() % 16]);
    }
    return token;
}
