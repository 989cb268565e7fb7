// Drives the command and position-request handlers with any payloads, the broker replaced by a
// recorder: no payload may crash them or let an exception escape, nothing may be subscribed or
// published that the rules refuse, and the bindings file always reads back the table it was
// made of.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "binding_store.h"
#include "command_channel.h"
#include "command_rules.h"
#include "message_bound.h"
#include "quiet_output.h"
#include "recording_broker.h"

namespace {

using test_support::RecordingBroker;

const std::string kCommandTopic = "ser2dev/gw-fuzz";
const std::string kPositionTopic = "positioning/gw-fuzz";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "command path: %s\n", what);
    std::abort();
}

// What the handlers did on the broker since the last look: nothing the rules refuse.
struct Seen {
    std::size_t published = 0;
    std::size_t subscribed = 0;
};

bool same_bindings(const deviceTable& a, const deviceTable& b) {
    if (a.table.size() != b.table.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.table.size(); ++k) {
        if (a.table[k].tag_id != b.table[k].tag_id ||
            a.table[k].device_id != b.table[k].device_id) {
            return false;
        }
    }
    return true;
}

void check(const RecordingBroker& broker, const deviceTable& bindings, Seen& seen) {
    for (; seen.published < broker.published.size(); ++seen.published) {
        const RecordingBroker::Published& message = broker.published[seen.published];
        if (message.topic != kPositionTopic) {
            fail("published on another topic than the position topic");
        }
        const json parsed = json::parse(message.payload);
        const int tag = parsed.at("body").at("id").get<int>();
        if (tag < 0 || tag > command_rules::kMaxTagNumber ||
            parsed.at("body").at("resX").get<int>() != tag * 7) {
            fail("published a position that is not the tag's");
        }
    }
    for (; seen.subscribed < broker.subscribed.size(); ++seen.subscribed) {
        const std::string& topic = broker.subscribed[seen.subscribed];
        if (topic.rfind("app2dev/", 0) != 0 ||
            command_rules::check_topic(topic) != command_rules::TopicProblem::none) {
            fail("subscribed a topic the rules refuse");
        }
    }
    if (broker.subscriptions.size() > static_cast<size_t>(command_rules::kMaxTagNumber) + 1) {
        fail("more application subscriptions than tags");
    }
    if (broker.unsubscribed_unknown) {
        fail("unsubscribed a topic that was not subscribed");
    }
    const binding_store::Restored restored =
        binding_store::parse(binding_store::render(bindings), "bindings");
    if (!restored.refusals.empty() || !same_bindings(restored.table, bindings)) {
        fail("the bindings file does not read back the table");
    }
}

// Smaller than the gateway's default, so that the inputs reach both sides of it.
constexpr std::size_t kMaxMessageBytes = 1024;
MessageSizeBound size_bound(kMaxMessageBytes);

// Delivers a payload as the client and the topic handler do: the size bound first (it must
// refuse exactly what is larger than it), then the parsing. The handlers catch what concerns
// them themselves; whatever escapes them is a finding, although the wrapper would end it as a
// line.
void deliver(const JsonMessageCallback& handler, const std::string& topic,
             const std::string& payload) {
    if (size_bound.admits(topic, payload.size()) != (payload.size() <= kMaxMessageBytes)) {
        fail("the size bound took the wrong side");
    }
    if (payload.size() > kMaxMessageBytes) {
        return;
    }
    const JsonMessageCallback checked = [&handler](const std::string& received_topic,
                                                   const json& parsed) {
        try {
            handler(received_topic, parsed);
        } catch (...) {
            fail("an exception escaped a handler");
        }
    };
    RecordingBroker::deliver(checked, topic, payload);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceGatewayLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecordingBroker broker;
    deviceTable bindings;
    positioningMapData last_record{};
    Seen seen;

    CommandChannel channel;
    channel.broker = broker.link();
    channel.position_topic = kPositionTopic;
    channel.bindings = &bindings;
    channel.last_record = &last_record;
    channel.position_of = [](int tag) { return positioningMapData{tag, 500, 500, tag * 7, 0, 0}; };
    channel.start_reboot = [] { return true; };
    channel.delivered_retained = [] { return false; };
    const JsonMessageCallback command_handler = make_command_handler(channel);

    // A sequence of messages: each on the command topic or on one of the subscribed topics.
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const uint8_t target = input.ConsumeIntegral<uint8_t>();
        const std::string payload = input.ConsumeRandomLengthString(4096);
        if (target % 2 == 0 || broker.subscriptions.empty()) {
            deliver(command_handler, kCommandTopic, payload);
        } else {
            auto subscription = broker.subscriptions.begin();
            std::advance(subscription, (target / 2) % broker.subscriptions.size());
            const auto [topic, handler] = *subscription;  // the handler may unsubscribe it
            deliver(handler, topic, payload);
        }
        check(broker, bindings, seen);
    }
    return 0;
}
