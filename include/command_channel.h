#pragma once

// What the gateway does with the messages that reach it over MQTT: the command handler of the
// command topic (reboot, bind a tag to an application topic) and the position-request handler
// of the application topics. Both run on the MQTT library's callback thread, one message at a
// time, and answer with the position message on the position topic; a request that names a
// Response Topic gets the same answer there too, so that its application can read only its own.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_tag_bind.h"
#include "json_callback.h"
#include "message_bound.h"
#include "positioning_data.h"
#include "publish_terms.h"
#include "reboot_command.h"
#include "response_topic_rule.h"
#include "tag_position_store.h"

class MqttTopicsHandler;

// What the handlers do on the broker. The gateway links them to its client (linkTo); a test or
// a fuzz target can record instead.
struct BrokerLink {
    std::function<void(const std::string& topic, const std::string& payload)> publish;
    std::function<void(const std::string& topic, JsonMessageCallback callback)> subscribe;
    std::function<void(const std::string& topic)> unsubscribe;
    // An answer to the Response Topic of a request (MQTT 5), with its Correlation Data, QoS 0.
    std::function<void(const std::string& topic, const std::string& payload,
                       const std::string& correlation_data)>
        respond;
    // The same two with MQTT 5 User Properties (an answer's ts and age_ms); unset: the plain
    // ones are used.
    std::function<void(const std::string& topic, const std::string& payload,
                       const PublishProperties& properties)>
        publish_with;
    std::function<void(const std::string& topic, const std::string& payload,
                       const std::string& correlation_data, const PublishProperties& properties)>
        respond_with;
};

// Publishes and subscribes through `handler` while it exists, and does nothing once it is gone
// (shutting down). Not owning: the handlers live inside the client.
BrokerLink linkTo(const std::weak_ptr<MqttTopicsHandler>& handler);

// A refused Response Topic is said at most this often; the line counts those in between.
inline constexpr std::chrono::seconds kResponseRefusalInterval{10};

struct CommandChannel {
    BrokerLink broker;
    std::string position_topic;
    deviceTable* bindings = nullptr;
    positioningMapData* last_record = nullptr;  // every answer is rendered from it
    // The current position record of a tag 0 to 20.
    std::function<positioningMapData(int tag)> position_of;
    // Starts the reboot of the board; false when one is under way already (RebootRunner).
    std::function<bool()> start_reboot;
    // Asked before a reboot starts: empty to go ahead, else the line of the refusal (the
    // command switched off, the last reboot too recent: RebootGate). Empty: every reboot goes.
    std::function<std::optional<std::string>()> reboot_refusal;
    // Called after a bind has changed the binding table: saves it and runs `answer` (the bind's
    // answer) once the table is on the disk. Empty: the bind is answered at once.
    std::function<void(std::function<void()> answer)> bindings_changed;
    // Whether the message being handled came from the broker's retained store.
    std::function<bool()> delivered_retained = delivering_retained;
    // When a tag last reported (report_age); unset or none: the answer goes without the
    // User Properties ts and age_ms.
    std::function<std::optional<ReportAge>(int tag)> report_age_of;
    // Where the message being handled asks its answer to go besides the position topic (its
    // Response Topic and Correlation Data, MQTT 5); empty when it names none.
    std::function<std::optional<ResponseRoute>()> response_route = delivering_response_route;
    // Which Response Topics the answers may take (response_topic_rule), and the count of the
    // refused ones for their line (at most one every kResponseRefusalInterval; none: every one).
    response_topic_rule::Rule response_rule;
    // When set, the rule of the moment instead (a reload may move the status topic or change
    // the prefixes); called on the library's thread.
    std::function<response_topic_rule::Rule()> response_rule_of;
    std::shared_ptr<DropCount> response_refusals =
        std::make_shared<DropCount>(kResponseRefusalInterval);
};

// The handler for the application topics. It keeps a copy of the channel.
JsonMessageCallback make_position_request_handler(const CommandChannel& channel);

// The handler for the command topic; it subscribes the application topics it binds with the
// position-request handler and unsubscribes those that no tag holds any more.
JsonMessageCallback make_command_handler(const CommandChannel& channel);

// Subscribes what the channel serves: the application topic of every binding the table holds
// already (restored from the bindings file), then the command topic. A command may arrive as
// soon as its topic is asked for (a retained one at once) and change the table on the library's
// thread, so the table is walked before that; afterwards only that thread touches it.
void subscribe_channel(const CommandChannel& channel, const std::string& command_topic);
