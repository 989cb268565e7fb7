#pragma once

// Stands in for the broker behind the command channel's BrokerLink: records what the handlers
// publish (on the position topic and on Response Topics), subscribe and unsubscribe, and delivers
// payloads to them the way the topic handler does (parsed by its JSON wrapper first).

#include <map>
#include <string>
#include <vector>

#include "command_channel.h"

namespace test_support {

class RecordingBroker {
  public:
    using JsonCallback = JsonMessageCallback;

    struct Published {
        std::string topic;
        std::string payload;
    };

    struct Response {
        std::string topic;
        std::string payload;
        std::string correlation_data;
    };

    BrokerLink link() {
        BrokerLink link;
        link.publish = [this](const std::string& topic, const std::string& payload) {
            published.push_back({topic, payload});
        };
        link.subscribe = [this](const std::string& topic, JsonCallback callback) {
            subscribed.push_back(topic);
            subscriptions[topic] = std::move(callback);
            // As a broker does: what it keeps for the topic reaches a new subscriber at once,
            // before the subscriber has done anything else.
            if (const auto kept = retained.find(topic); kept != retained.end()) {
                deliver(topic, kept->second);
            }
        };
        link.unsubscribe = [this](const std::string& topic) {
            unsubscribed.push_back(topic);
            unsubscribed_unknown |= subscriptions.erase(topic) == 0;
        };
        link.respond = [this](const std::string& topic, const std::string& payload,
                              const std::string& correlation_data) {
            responses.push_back({topic, payload, correlation_data});
        };
        return link;
    }

    // Delivers `payload` on `topic` to `handler` through the topic handler's parsing wrapper.
    static void deliver(const JsonCallback& handler, const std::string& topic,
                        const std::string& payload) {
        parsing_json(handler)(topic, payload);
    }

    // Delivers to the handler subscribed for `topic`; false when there is none.
    bool deliver(const std::string& topic, const std::string& payload) {
        const auto it = subscriptions.find(topic);
        if (it == subscriptions.end()) {
            return false;
        }
        const JsonCallback handler = it->second;  // the handler may unsubscribe its own topic
        deliver(handler, topic, payload);
        return true;
    }

    std::map<std::string, std::string> retained;  // delivered to each new subscription
    std::vector<Published> published;
    std::vector<Response> responses;                    // answers to Response Topics, in order
    std::map<std::string, JsonCallback> subscriptions;  // subscribed now
    std::vector<std::string> subscribed;                // every subscription, in order
    std::vector<std::string> unsubscribed;              // every unsubscription, in order
    bool unsubscribed_unknown = false;  // a topic was unsubscribed that was not subscribed
};

}  // namespace test_support
