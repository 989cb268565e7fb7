// Drives the command and position-request handlers with any payloads, the broker replaced by a
// recorder: no payload may crash them or let an exception escape, and nothing may be subscribed
// or published that the rules refuse.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "command_channel.h"
#include "command_rules.h"
#include "quiet_output.h"

namespace {

const std::string kCommandTopic = "ser2dev/gw-fuzz";
const std::string kPositionTopic = "positioning/gw-fuzz";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "command path: %s\n", what);
    std::abort();
}

// What the handlers did on the broker.
struct Recorder {
    std::map<std::string, MqttTopicsHandler::JsonCallback> subscriptions;
    int reboots = 0;

    void published(const std::string& topic, const std::string& payload) {
        if (topic != kPositionTopic) {
            fail("published on another topic than the position topic");
        }
        const json message = json::parse(payload);
        const int tag = message.at("body").at("id").get<int>();
        if (tag < 0 || tag > command_rules::kMaxTagNumber ||
            message.at("body").at("resX").get<int>() != tag * 7) {
            fail("published a position that is not the tag's");
        }
    }

    void subscribed(const std::string& topic, MqttTopicsHandler::JsonCallback callback) {
        if (topic.rfind("app2dev/", 0) != 0 ||
            command_rules::check_topic(topic) != command_rules::TopicProblem::none) {
            fail("subscribed a topic the rules refuse");
        }
        subscriptions[topic] = std::move(callback);
        if (subscriptions.size() > static_cast<size_t>(command_rules::kMaxTagNumber) + 1) {
            fail("more application subscriptions than tags");
        }
    }

    void unsubscribed(const std::string& topic) {
        if (subscriptions.erase(topic) == 0) {
            fail("unsubscribed a topic that was not subscribed");
        }
    }
};

// Delivers a payload as the topic handler does. The handlers catch what concerns them
// themselves; whatever escapes them is a finding, although the wrapper would end it as a line.
void deliver(const MqttTopicsHandler::JsonCallback& handler, const std::string& topic,
             const std::string& payload) {
    const MqttTopicsHandler::JsonCallback checked = [&handler](const std::string& received_topic,
                                                               const json& parsed) {
        try {
            handler(received_topic, parsed);
        } catch (...) {
            fail("an exception escaped a handler");
        }
    };
    MqttTopicsHandler::parsingJson(checked)(topic, payload);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceGatewayLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Recorder recorder;
    deviceTable bindings;
    positioningMapData last_record{};

    CommandChannel channel;
    channel.broker.publish = [&recorder](const std::string& topic, const std::string& payload) {
        recorder.published(topic, payload);
    };
    channel.broker.subscribe = [&recorder](const std::string& topic,
                                           MqttTopicsHandler::JsonCallback callback) {
        recorder.subscribed(topic, std::move(callback));
    };
    channel.broker.unsubscribe = [&recorder](const std::string& topic) {
        recorder.unsubscribed(topic);
    };
    channel.position_topic = kPositionTopic;
    channel.bindings = &bindings;
    channel.last_record = &last_record;
    channel.position_of = [](int tag) { return positioningMapData{tag, 500, 500, tag * 7, 0, 0}; };
    channel.reboot = [&recorder] {
        ++recorder.reboots;
        return std::string();
    };
    const MqttTopicsHandler::JsonCallback command_handler = make_command_handler(channel);

    // A sequence of messages: each on the command topic or on one of the subscribed topics.
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const uint8_t target = input.ConsumeIntegral<uint8_t>();
        const std::string payload = input.ConsumeRandomLengthString(4096);
        if (target % 2 == 0 || recorder.subscriptions.empty()) {
            deliver(command_handler, kCommandTopic, payload);
        } else {
            auto subscription = recorder.subscriptions.begin();
            std::advance(subscription, (target / 2) % recorder.subscriptions.size());
            const auto [topic, handler] = *subscription;  // the handler may unsubscribe it
            deliver(handler, topic, payload);
        }
    }
    return 0;
}
