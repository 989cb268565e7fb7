// The age of a polled answer: a request's answer carries the User Properties ts and age_ms of
// its tag's last report (MQTT 5), on the position topic and on a Response Topic alike, with the
// payload byte for byte the one without them; a tag that has not reported gets none.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_channel.h"
#include "output_capture.h"
#include "recording_broker.h"

namespace {

using test_support::OutputCapture;
using test_support::RecordingBroker;
using Properties = std::vector<std::pair<std::string, std::string>>;

// One outgoing message as any of the four link functions below recorded it, in the order sent.
struct Sent {
    std::string topic;
    std::string payload;
    // An empty optional differs from an empty list here: the first means a function without
    // properties was called, the second that one was called with no user properties.
    std::optional<Properties> properties;  // none: the plain publish
    std::string correlation_data;
};

// Each case first binds device A to tag 4, then sends a position request as that device and
// compares everything published with the case's expected properties, topics and correlation data.
TEST(AnswerAge, RequestsAnsweredWithTheReportsTimeAndAge) {
    const struct {
        const char* what;
        std::optional<ReportAge> age;
        std::optional<ResponseRoute> route;
        std::optional<Properties> properties;
    } cases[] = {
        {"a tag that reported 250 ms ago", ReportAge{1'780'000'000'123, 250}, std::nullopt,
         Properties{{"ts", "1780000000123"}, {"age_ms", "250"}}},
        {"a frozen tag: an hour old", ReportAge{1'780'000'000'000, 3'600'000}, std::nullopt,
         Properties{{"ts", "1780000000000"}, {"age_ms", "3600000"}}},
        {"never reported: no properties", std::nullopt, std::nullopt, std::nullopt},
        {"with a Response Topic: there too", ReportAge{42, 0}, ResponseRoute{"app/A/in", "c-1"},
         Properties{{"ts", "42"}, {"age_ms", "0"}}},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        std::vector<Sent> sent;
        RecordingBroker recorder;
        // The recorder still supplies the rest of the link, including the subscriptions; only the
        // four sending functions are replaced, so that each records which variant was chosen.
        BrokerLink link = recorder.link();
        link.publish = [&](const std::string& topic, const std::string& payload) {
            sent.push_back({topic, payload, std::nullopt, ""});
        };
        link.publish_with = [&](const std::string& topic, const std::string& payload,
                                const PublishProperties& properties) {
            // A zero expiry stands for no expiry at all.
            EXPECT_EQ(properties.expiry.count(), 0) << c.what << ": an answer never expires";
            sent.push_back({topic, payload, properties.user, ""});
        };
        link.respond = [&](const std::string& topic, const std::string& payload,
                           const std::string& correlation_data) {
            sent.push_back({topic, payload, std::nullopt, correlation_data});
        };
        link.respond_with = [&](const std::string& topic, const std::string& payload,
                                const std::string& correlation_data,
                                const PublishProperties& properties) {
            sent.push_back({topic, payload, properties.user, correlation_data});
        };
        // The channel keeps plain pointers to these two, so they are declared before it and
        // outlive it.
        deviceTable bindings;
        positioningMapData last_record{};
        // Read through the lambda below at the moment of each message, so setting it later changes
        // how the next request is answered.
        std::optional<ResponseRoute> route;
        std::vector<int> asked;
        CommandChannel channel;
        channel.broker = link;
        channel.position_topic = "positioning/gw-1";
        channel.bindings = &bindings;
        channel.last_record = &last_record;
        // The values depend on the tag, so an answer for the wrong tag would differ: tag 4 gives
        // 104 and 204.
        channel.position_of = [](int tag) {
            return positioningMapData{tag, 500, 500, 100 + tag, 200 + tag, 0};
        };
        channel.start_reboot = [] { return true; };
        channel.delivered_retained = [] { return false; };
        channel.response_route = [&] { return route; };
        // Records each lookup, to show which tag was asked for and how often.
        channel.report_age_of = [&](int tag) {
            asked.push_back(tag);
            return c.age;
        };
        const JsonMessageCallback command_handler = make_command_handler(channel);
        // Binding A to tag 4 makes the handler subscribe to app2dev/A, where that device's
        // requests arrive.
        RecordingBroker::deliver(
            command_handler, "ser2dev/gw-1",
            R"({"head":{"message_type":5000},"body":{"dev_id":"A","id":"4"}})");
        // Stops here if the binding failed, since the operator[] below would quietly create an
        // empty callback for the missing topic.
        ASSERT_TRUE(recorder.subscriptions.count("app2dev/A")) << c.what;
        // Drops anything sent while binding, so that only the answer is counted. The route is set
        // after this point and so applies to the request alone.
        sent.clear();
        route = c.route;
        RecordingBroker::deliver(recorder.subscriptions["app2dev/A"], "app2dev/A",
                                 R"({"head":{"message_type":3}})");

        const std::string answer = transfor_json(channel.position_of(4));
        // With a route the answer goes out twice, on the position topic and on the Response Topic;
        // without one, only on the position topic.
        ASSERT_EQ(sent.size(), c.route ? 2u : 1u) << c.what;
        // The age is looked up once per request, for tag 4, even when two messages carry it, so
        // both show the same figures.
        EXPECT_EQ(asked, std::vector<int>{4}) << c.what;
        for (const Sent& s : sent) {
            EXPECT_EQ(s.payload, answer) << c.what << ": the payload is unchanged";
            // For the tag that never reported, both sides must be empty optionals, which proves
            // that the plain publish was used.
            EXPECT_EQ(s.properties, c.properties) << c.what << " on " << s.topic;
        }
        // The order matters: the position topic comes first, the Response Topic second.
        EXPECT_EQ(sent[0].topic, "positioning/gw-1") << c.what;
        if (c.route) {
            EXPECT_EQ(sent[1].topic, c.route->topic) << c.what;
            EXPECT_EQ(sent[1].correlation_data, c.route->correlation_data) << c.what;
        }
    }
}

}  // namespace
