#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delivery_probe.h"
#include "subscription_registry.h"

namespace mqtt {
class async_client;
}  // namespace mqtt

// The words of a refusal in a SUBACK, or none when `code` grants the filter: on MQTT 5 its
// reason code, from 0x80 up; on 3.1.1 its return code, where only 0x80 refuses. `any_failure`:
// a code of a several-filter answer, where 3.1.1 refuses from 0x80 up as well.
std::optional<std::string> suback_refusal(bool five, int code, bool any_failure = false);

// The gateway's subscription requests to the broker and the broker's answers to them (SUBACK):
// a filter granted is marked in the registry, one refused leaves it (so that no reconnection
// asks for it again), with its line. The requests go out on the client handed in, or wait in
// the registry for the next connection when there is none (no connection). The library calls
// the answers on its own thread.
class SubscriptionRequests {
  public:
    using Filters = std::vector<std::pair<std::string, int>>;

    SubscriptionRequests(SubscriptionRegistry& registry, const DeliveryProbe& probe);
    ~SubscriptionRequests();

    SubscriptionRequests(const SubscriptionRequests&) = delete;
    SubscriptionRequests& operator=(const SubscriptionRequests&) = delete;

    // The connection of the moment: its MQTT version and whether its CONNACK allows
    // subscription identifiers.
    void connected(int version, bool identifiers);
    // Called with the filter each time the broker grants a subscription of one filter.
    void setOnGranted(std::function<void(const std::string& filter)> cb) {
        on_granted_ = std::move(cb);
    }

    // The filter of one registration, or several sharing a callback (`batch_id`), asked for;
    // `client` null: not connected.
    void subscribe(mqtt::async_client* client, const std::string& topic, int qos);
    void subscribe(mqtt::async_client* client, const std::vector<std::string>& topics, int qos,
                   std::uint32_t batch_id);
    void unsubscribe(mqtt::async_client* client, const std::string& topic);
    // Asks for `filters` again, one request each, one refused or failing keeping none of the
    // others back. `again`: the connection has them already, as far as the gateway knows; on
    // MQTT 5 the broker then sends no retained message for a subscription it still holds.
    void send(mqtt::async_client& client, const Filters& filters, bool again = false);
    // Every registered filter, with its QoS, the delivery probe's first.
    Filters renewal() const;

  private:
    struct Answers;  // the library's listener, in the source

    void request(mqtt::async_client& client, const std::string& filter, int qos, bool again);
    void forget_refused(const std::string& filter, const std::string& reason);

    SubscriptionRegistry& registry_;
    const DeliveryProbe& probe_;
    std::unique_ptr<Answers> answers_;
    std::atomic<int> version_{0};
    std::atomic<bool> identifiers_{false};
    std::function<void(const std::string& filter)> on_granted_;
};
