#pragma once

// What travels with a message besides its topic and payload (MQTT 5), in the gateway's own
// types: the MQTT controller's users never see the library's.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Where a request asks its answer to go (MQTT 5): its Response Topic and Correlation Data, as
// received (the topic unchecked, the data any bytes, possibly none).
struct ResponseRoute {
    std::string topic;
    std::string correlation_data;
};

// MQTT 5 properties of an outgoing message; on a 3.1.1 connection it goes without them.
struct PublishProperties {
    std::chrono::seconds expiry{0};                         // Message Expiry Interval; zero: none
    std::vector<std::pair<std::string, std::string>> user;  // User Properties, in this order
};

// While a message callback runs: whether the broker delivered the message from its retained
// store rather than live, and its Response Topic and Correlation Data, if it names one. False and
// empty on any other thread (MqttController::currentMessageRetained, currentResponseRoute).
bool delivering_retained();
std::optional<ResponseRoute> delivering_response_route();
