#include "subscription_requests.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>

#include "console_line.h"
#include "mqtt_messages.h"
#include "mqtt_reason_code.h"
#include "protocol_version.h"

namespace {

// The return code of a refused filter in a SUBACK (MQTT 3.1.1); MQTT 5 codes from here up are
// refusals too.
constexpr int kSubackFailure = 0x80;
// The library's code for a request refused because the connection has just gone (the filter
// then stays registered and goes out with the others once the connection is back).
constexpr int kLibraryDisconnected = -3;

std::vector<std::string> topics_of(const mqtt::token& token) {
    std::vector<std::string> topics;
    if (const auto collection = token.get_topics()) {
        for (std::size_t k = 0; k < collection->size(); ++k) {
            topics.push_back((*collection)[k]);
        }
    }
    return topics;
}

}  // namespace

std::optional<std::string> suback_refusal(bool five, int code, bool any_failure) {
    if (code < kSubackFailure || (!five && !any_failure && code != kSubackFailure)) {
        return std::nullopt;
    }
    return five ? "原因码 " + mqtt_reason::text(code, mqtt_reason::Packet::suback)
                : "返回码 " + std::to_string(code);
}

struct SubscriptionRequests::Answers : public virtual mqtt::iaction_listener {
    explicit Answers(SubscriptionRequests& r) : requests(r) {}

    // A SUBACK with the failure code for the filters of the request comes here, and so does a
    // request that got no answer because the connection went; the latter is renewed with the
    // others after the reconnection and is no refusal.
    void on_failure(const mqtt::token& tok) override {
        const std::vector<std::string> topics = topics_of(tok);
        if (topics.empty()) {
            return;
        }
        requests.registry_.answered(topics);
        // MQTT 5: the SUBACK's reason code; 3.1.1: the library's return code is the SUBACK's.
        const bool five = requests.version_ == kMqttVersion5;
        const int code = five ? static_cast<int>(tok.get_reason_code()) : tok.get_return_code();
        if (const std::optional<std::string> reason = suback_refusal(five, code)) {
            for (const std::string& topic : topics) {
                requests.forget_refused(topic, *reason);
            }
        }
    }

    // A request for several filters succeeds as a whole; each filter has its own answer.
    void on_success(const mqtt::token& tok) override {
        const std::vector<std::string> topics = topics_of(tok);
        if (topics.empty()) {
            return;
        }
        requests.registry_.answered(topics);
        if (topics.size() == 1) {
            if (requests.registry_.grant(topics[0]) && requests.on_granted_) {
                requests.on_granted_(topics[0]);
            }
            return;
        }
        const std::vector<mqtt::ReasonCode> codes = tok.get_subscribe_response().get_reason_codes();
        const bool five = requests.version_ == kMqttVersion5;
        for (size_t k = 0; k < codes.size() && k < topics.size(); ++k) {
            if (const auto reason = suback_refusal(five, static_cast<int>(codes[k]), true)) {
                requests.forget_refused(topics[k], *reason);
            }
        }
    }

    SubscriptionRequests& requests;
};

SubscriptionRequests::SubscriptionRequests(SubscriptionRegistry& registry,
                                           const DeliveryProbe& probe)
    : registry_(registry), probe_(probe), answers_(std::make_unique<Answers>(*this)) {}

SubscriptionRequests::~SubscriptionRequests() = default;

void SubscriptionRequests::connected(int version, bool identifiers) {
    version_ = version;
    identifiers_ = version == kMqttVersion5 && identifiers;
}

// The operations below change the registry and call into the library only after it let go of
// its lock (the lock order: include/mqtt_controller.h). Only a broker's refusal takes a filter
// out that the caller put in.

void SubscriptionRequests::subscribe(mqtt::async_client* client, const std::string& topic,
                                     int qos) {
    if (client == nullptr) {
        print_warning("警告：未连接，主题 ", quoted_for_log(topic), " 将在连接后订阅。");
        return;
    }
    try {
        print_chatter("正在订阅主题: ", topic);
        request(*client, topic, qos, false);
    } catch (const mqtt::exception& e) {
        print_error("订阅错误: ", cut_for_log(e.what()));
        if (e.get_return_code() != kLibraryDisconnected) {
            registry_.remove(topic);  // a request the library can never send
        }
    }
}

void SubscriptionRequests::subscribe(mqtt::async_client* client,
                                     const std::vector<std::string>& topics, int qos,
                                     std::uint32_t batch_id) {
    if (client == nullptr) {
        print_warning("警告：未连接，多个主题将在连接后订阅。");
        return;
    }
    auto filters = std::make_shared<mqtt::string_collection>(topics);
    const mqtt::iasync_client::qos_collection qos_levels(topics.size(), qos);
    try {
        print_info("正在批量订阅主题...");
        // One SUBSCRIBE carries one identifier, shared by its filters (which share a callback).
        // Without options: the library's list of options for several filters crashes (1.2.0).
        registry_.requested(topics, std::chrono::steady_clock::now());
        client->subscribe(filters, qos_levels, nullptr, *answers_, {},
                          subscription_properties(identifiers_ ? batch_id : 0));
    } catch (const mqtt::exception& e) {
        print_error("批量订阅错误: ", cut_for_log(e.what()));
        if (e.get_return_code() != kLibraryDisconnected) {
            for (const auto& topic : topics) {
                registry_.remove(topic);
            }
        }
    }
}

void SubscriptionRequests::unsubscribe(mqtt::async_client* client, const std::string& topic) {
    if (client == nullptr) {
        // The clean session the next connection begins holds no subscription of it either.
        print_warning("警告：未连接，主题 ", quoted_for_log(topic), " 已从订阅表中移除。");
        return;
    }
    try {
        print_chatter("正在取消订阅主题: ", topic);
        client->unsubscribe(topic);
    } catch (const mqtt::exception& e) {
        print_error("取消订阅错误: ", cut_for_log(e.what()));
    }
}

void SubscriptionRequests::request(mqtt::async_client& client, const std::string& filter, int qos,
                                   bool again) {
    // On MQTT 5 each subscription carries an identifier of its own: a message that matches two
    // of the gateway's filters comes once per subscription, each copy naming its own, and the
    // dispatch hands each copy to its filter alone (as one message on 3.1.1 reaches each
    // matching filter once).
    const std::uint32_t id = identifiers_ ? registry_.identifier(filter).value_or(0) : 0;
    // On MQTT 5 the broker is told not to send back what the gateway publishes itself (a
    // Response Topic may name one of its own subscriptions), except on the delivery probe's
    // topic, whose whole point is to come back; 3.1.1 knows no options, and a broker sends the
    // retained messages of a filter at every SUBSCRIBE of it.
    const mqtt::subscribe_options options =
        version_ != kMqttVersion5
            ? mqtt::subscribe_options()
            : mqtt::subscribe_options(!probe_.isTopic(filter), false,
                                      again ? mqtt::subscribe_options::SEND_RETAINED_ON_NEW
                                            : mqtt::subscribe_options::SEND_RETAINED_ON_SUBSCRIBE);
    registry_.requested({filter}, std::chrono::steady_clock::now());
    client.subscribe(filter, qos, nullptr, *answers_, options, subscription_properties(id));
}

SubscriptionRequests::Filters SubscriptionRequests::renewal() const {
    Filters filters = registry_.filters();
    // The delivery probe's topic first. A broker that drops a connection's subscriptions while
    // they are being made (a RabbitMQ node deleting, with a dead node's queue, the queue of the
    // same name that a reconnected gateway has just declared) mostly drops those made before
    // that moment; the probe's, made first, is then among them, and the probe notices. Not
    // always: a RabbitMQ 3.10 node was seen to drop a later one alone, which no probe of the
    // gateway's own topic can see (the renewal after a move to another broker is for that).
    if (probe_.active()) {
        std::stable_partition(filters.begin(), filters.end(),
                              [this](const auto& entry) { return probe_.isTopic(entry.first); });
    }
    return filters;
}

void SubscriptionRequests::send(mqtt::async_client& client, const Filters& filters, bool again) {
    // One refused filter does not keep the others from being renewed; the registry stays as it
    // is either way, since the callbacks are still wanted. One the broker refuses leaves it
    // through the listener.
    for (const auto& [filter, qos] : filters) {
        try {
            print_info("正在重新订阅主题: ", filter);
            request(client, filter, qos, again);
        } catch (const mqtt::exception& e) {
            print_error("重新订阅错误: ", cut_for_log(e.what()));
        }
    }
}

void SubscriptionRequests::forget_refused(const std::string& filter, const std::string& reason) {
    registry_.remove(filter);  // gone before the line is out, so that nothing renews it
    print_error("错误：代理拒绝了主题 ", quoted_for_log(filter), " 的订阅（", reason,
                "），已从订阅表中移除。");
}
