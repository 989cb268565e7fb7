// The command channel's rules, case by case, with the broker replaced by a recorder: what a
// sequence of messages binds, answers, subscribes and unsubscribes, and the lines it prints.

#include "command_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output_capture.h"
#include "recording_broker.h"

namespace {

using test_support::OutputCapture;
using test_support::RecordingBroker;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The tests wire a CommandChannel to a recording broker, a binding table and small lambdas that
// stand for positions, reboots and message properties. They fill in the channel's fields first,
// then make the command handler or call subscribe_channel, and only then do messages flow. A bind
// delivered to the handler changes the table and subscribes an application topic, through which
// later position requests reach the channel. The lambdas capture locals by reference, so a test
// steers the next message by setting a local before delivering it. Afterwards the recorded
// publications, subscriptions, table and printed lines are compared with the expected ones.
const char kCommandTopic[] = "ser2dev/gw-1";
// Answers to binds and to position requests are both expected here, whichever application topic a
// request came in on.
const char kPositionTopic[] = "positioning/gw-1";

// One message: on the command topic, or a position request on an application topic.
struct Message {
    std::string topic;  // empty: the command topic
    std::string payload;
    // Reaches the channel through delivered_retained, not through the payload, so the same JSON
    // can be tried live and retained.
    bool retained = false;
};

Message binding(const std::string& dev_id, const std::string& tag) {
    return {"", R"({"head":{"message_type":5000},"body":{"dev_id":")" + dev_id + R"(","id":")" +
                    tag + R"("}})"};
}
// Carries no tag or body: the topic it arrives on is what selects the tag, so the answer depends
// on the table at that moment.
Message request(const std::string& dev_id) {
    return {"app2dev/" + dev_id, R"({"head":{"message_type":3}})"};
}
// The two reboots have the same payload and differ only in the retained flag, so a difference in
// their outcome comes from that flag alone.
const Message kReboot{"", R"({"head":{"message_type":2011}})"};
const Message kRetainedReboot{"", R"({"head":{"message_type":2011}})", true};

// The defaults are expectations too: a case that leaves out a list still asserts that it stays
// empty, so an unexpected answer, subscription or error line fails it. Designated initializers
// must follow the order of the fields, so a new field has to be placed where the existing cases
// still compile.
struct Case {
    const char* what;
    std::vector<Message> messages;
    std::vector<int> answered = {};              // the tags of the position messages, in order
    std::vector<std::string> subscribed = {};    // subscribed at the end
    std::vector<std::string> unsubscribed = {};  // every unsubscription, in order
    std::vector<std::string> bindings = {};      // "tag topic" at the end, in table order
    int reboots = 0;
    // The number of lines must match exactly, but each one only has to begin with the given text,
    // which leaves library wording and long quoted values out of the comparison.
    std::vector<std::string> error_lines = {};  // the standard error lines, each by its start
    // The default is far above the reboots any case asks for, so it means never busy; with 1, the
    // first reboot starts and the second is turned down.
    int reboot_busy_after = 1000;               // reboots started before one is under way
};

// Both ends are included: bind_tags(1, 20) gives 20 binds, T1 to tag 1 up to T20 to tag 20, which
// is exactly what fills the table.
std::vector<Message> bind_tags(int from, int to) {
    std::vector<Message> messages;
    for (int tag = from; tag <= to; ++tag) {
        messages.push_back(binding("T" + std::to_string(tag), std::to_string(tag)));
    }
    return messages;
}

// The table that bind_tags with the same range should leave, in the same order, since the table is
// compared in order: bound_tags(1, 2) is "1 app2dev/T1", "2 app2dev/T2".
std::vector<std::string> bound_tags(int from, int to) {
    std::vector<std::string> names;
    for (int tag = from; tag <= to; ++tag) {
        names.push_back(std::to_string(tag) + " app2dev/T" + std::to_string(tag));
    }
    return names;
}

std::vector<std::string> topics(int from, int to) {
    std::vector<std::string> names;
    for (int tag = from; tag <= to; ++tag) {
        names.push_back("app2dev/T" + std::to_string(tag));
    }
    return names;
}

// Takes the first list by value, so it can be extended and returned while the caller's own list,
// such as tags_1_to_20, stays as it was.
template <typename T>
std::vector<T> joined(std::vector<T> first, const std::vector<T>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

std::vector<Message> then(std::vector<Message> first, const std::vector<Message>& more) {
    return joined(std::move(first), more);
}
std::vector<int> then_tags(std::vector<int> first, const std::vector<int>& more) {
    return joined(std::move(first), more);
}
std::vector<std::string> then_names(std::vector<std::string> first,
                                    const std::vector<std::string>& more) {
    return joined(std::move(first), more);
}

// The whole line expected when a new tag finds no room; being compared by its start, it would also
// accept text after it.
const char kFull[] = "设备表已满，无法插入更多数据！";

// Runs each case on a fresh broker, table and output capture, so nothing carries over and cases
// can be added or reordered freely. The reboot gate and the response route are left unset here,
// which makes this also the test of a channel without them.
TEST(CommandChannel, WhatEachSequenceOfMessagesDoes) {
    std::vector<int> tags_1_to_20;
    for (int tag = 1; tag <= 20; ++tag) {
        tags_1_to_20.push_back(tag);
    }
    // In the 05 and 5 case the tags are separate entries with one number. Two binds and two
    // requests give four answers; binding C to "5" gives the fifth and drops app2dev/B; the next
    // request on B reaches nobody, and the one on A gives the sixth. In the full table case tag 0
    // is valid but would be entry 21. In the integer 3 case, -4294967293 and 18446744073709551619
    // both leave 3 modulo 2^32, so a type check that narrowed the number first would wrongly
    // answer them.
    const std::vector<Case> cases = {
        {.what = "a bind answers at once and subscribes its topic",
         .messages = {binding("A", "3")},
         .answered = {3},
         .subscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/A"}},
        {.what = "a request on the bound topic is answered for its tag",
         .messages = {binding("A", "3"), request("A"), request("A")},
         .answered = {3, 3, 3},
         .subscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/A"}},
        {.what = "05 and 5 are two tags of one slot",
         .messages = {binding("A", "05"), binding("B", "5"), request("A"), request("B"),
                      binding("C", "5"), request("B"), request("A")},
         .answered = {5, 5, 5, 5, 5, 5},
         .subscribed = {"app2dev/A", "app2dev/C"},
         .unsubscribed = {"app2dev/B"},
         .bindings = {"05 app2dev/A", "5 app2dev/C"}},
        {.what = "a tag is kept as it was given, what follows its digits too",
         .messages = {binding("A", " 7 (the forklift)"), request("A"), binding("A", "7")},
         .answered = {7, 7, 7},
         .subscribed = {"app2dev/A"},
         .bindings = {"7 app2dev/A"}},
        {.what = "a tag longer than a binding keeps is refused",
         .messages = {binding("A", "3" + std::string(65535, ' ')), binding("A", "3")},
         .answered = {3},
         .subscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/A"},
         .error_lines = {"错误：绑定指令的标签编号 \"3 "}},
        {.what = "rebinding a tag releases its old topic",
         .messages = {binding("A", "3"), binding("B", "3"), request("A"), request("B")},
         .answered = {3, 3, 3},
         .subscribed = {"app2dev/B"},
         .unsubscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/B"}},
        {.what = "a topic moves to the newest tag",
         .messages = {binding("A", "3"), binding("A", "7"), request("A")},
         .answered = {3, 7, 7},
         .subscribed = {"app2dev/A"},
         .bindings = {"7 app2dev/A"}},
        {.what = "a full table neither answers nor subscribes a new tag",
         .messages = then(bind_tags(1, 20), {binding("X", "0"), request("X")}),
         .answered = tags_1_to_20,
         .subscribed = topics(1, 20),
         .bindings = bound_tags(1, 20),
         .error_lines = {kFull}},
        {.what = "a bad dev_id changes nothing",
         .messages = {binding("A", "3"), binding("a+b", "4"), binding("a\\u0001b", "4")},
         .answered = {3},
         .subscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/A"},
         .error_lines =
             {R"(错误：绑定指令的 dev_id "a+b" 不能用作主题（含有通配符），已拒绝。)",
              R"(错误：绑定指令的 dev_id "a\u0001b" 不能用作主题（含有控制字符），已拒绝。)"}},
        {.what = "a bad tag changes nothing",
         .messages = {binding("A", "3"), binding("B", "21"), binding("B", "x"), binding("B", "-1")},
         .answered = {3},
         .subscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/A"},
         .error_lines = {R"(错误：绑定指令的标签编号 "21" 无效（应为 0 到 20），已拒绝。)",
                         R"(错误：绑定指令的标签编号 "x" 无效（应为 0 到 20），已拒绝。)",
                         R"(错误：绑定指令的标签编号 "-1" 无效（应为 0 到 20），已拒绝。)"}},
        {.what = "a request on a topic no tag holds is not answered",
         .messages = {binding("A", "3"), binding("B", "3"), request("A")},
         .answered = {3, 3},
         .subscribed = {"app2dev/B"},
         .unsubscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/B"}},
        {.what = "a live reboot reboots", .messages = {kReboot}, .reboots = 1},
        {.what = "a retained reboot is ignored",
         .messages = {kRetainedReboot},
         .error_lines = {"警告：重启指令是代理保留的消息，不予执行。"}},
        {.what = "a reboot while one is under way is ignored",
         .messages = {kReboot, kReboot},
         .reboots = 1,
         .error_lines = {"警告：重启命令已在执行，本条重启指令不予执行。"},
         .reboot_busy_after = 1},
        {.what = "a stored tag can be rebound with the table full",
         .messages = then(bind_tags(1, 20), {binding("X", "20"), request("X"), request("T20")}),
         .answered = then_tags(tags_1_to_20, {20, 20}),
         .subscribed = then_names(topics(1, 19), {"app2dev/X"}),
         .unsubscribed = {"app2dev/T20"},
         .bindings = then_names(bound_tags(1, 19), {"20 app2dev/X"})},
        {.what = "a malformed command ends with the JSON error line",
         .messages = {{"", R"({"head":{"message_type":5000},"body":{"dev_id":"A","id":5}})"},
                      {"", R"({"head":{"message_type":5000},"body":{"dev_id":"A"}})"},
                      {"", R"({"head":{"message_type":5000},"body":"A"})"},
                      {"", R"({"head":{"message_type":"5000"},"body":{"dev_id":"A","id":"5"}})"},
                      {"", R"([1,2,3])"},
                      {"", R"("just a string")"}},
         .error_lines = {"处理指令时JSON解析出错: [json.exception.type_error.302] ",
                         "处理指令时JSON解析出错: [json.exception.out_of_range.403] ",
                         "处理指令时JSON解析出错: [json.exception.type_error.304] ",
                         "处理指令时JSON解析出错: [json.exception.type_error.302] ",
                         "处理指令时JSON解析出错: [json.exception.type_error.306] ",
                         "处理指令时JSON解析出错: [json.exception.type_error.306] "}},
        {.what = "another message type, or none, does nothing",
         .messages = {{"", R"({"head":{"message_type":1},"body":{"dev_id":"A","id":"1"}})"},
                      {"", R"({"body":{"dev_id":"A","id":"1"}})"},
                      {"", R"({"head":{"message_type":5000.9},"body":{"dev_id":"A","id":"1"}})"}}},
        {.what = "only the integer 3 is a request",
         .messages = {binding("A", "2"),
                      {"app2dev/A", R"({"head":{"message_type":3.0}})"},
                      {"app2dev/A", R"({"head":{"message_type":"3"}})"},
                      {"app2dev/A", R"({"head":{"message_type":-4294967293}})"},
                      {"app2dev/A", R"({"head":{"message_type":18446744073709551619}})"},
                      {"app2dev/A", R"({"head":{"message_type":1e300}})"},
                      {"app2dev/A", R"([3])"}},
         .answered = {2},
         .subscribed = {"app2dev/A"},
         .bindings = {"2 app2dev/A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set up before the channel handles anything, so that it catches all the lines of this
        // case and none of the one before.
        OutputCapture capture;
        RecordingBroker broker;
        // The channel gets plain pointers to this table and to last_record, so both are declared
        // before it and outlive it.
        deviceTable bindings;
        positioningMapData last_record{};
        int reboots = 0;
        bool retained = false;

        CommandChannel channel;
        channel.broker = broker.link();
        channel.position_topic = kPositionTopic;
        channel.bindings = &bindings;
        channel.last_record = &last_record;
        // The coordinates are derived from the tag, so an answer shows which tag it was made for:
        // tag 3 gives 103 and 203, tag 7 gives 107 and 207.
        channel.position_of = [](int tag) {
            return positioningMapData{tag, 500, 500, 100 + tag, 200 + tag, 0};
        };
        // Tells the channel whether a reboot was started. With reboot_busy_after at 1, the first
        // call finds 0 started, counts it and returns true; the second finds 1 and returns false,
        // leaving the count at 1.
        channel.start_reboot = [&] {
            if (reboots >= c.reboot_busy_after) {
                return false;
            }
            ++reboots;
            return true;
        };
        // Read when the channel asks, not when the lambda is made, so the loop below must set the
        // flag before it delivers the message.
        channel.delivered_retained = [&] { return retained; };
        const JsonMessageCallback command_handler = make_command_handler(channel);

        for (const Message& message : c.messages) {
            retained = message.retained;
            // The command topic is never subscribed in this test, so its messages go straight to
            // the handler, and the subscriptions checked later hold application topics only.
            // Position requests do go through the broker, so a missing or released subscription
            // shows up as a missing answer.
            if (message.topic.empty()) {
                RecordingBroker::deliver(command_handler, kCommandTopic, message.payload);
            } else {
                broker.deliver(message.topic, message.payload);  // nothing when not subscribed
            }
        }

        std::vector<int> answered;
        for (const auto& published : broker.published) {
            EXPECT_EQ(published.topic, kPositionTopic) << c.what;
            // The tag is taken from the answer itself; a payload without body.id throws here and
            // fails the test.
            const int tag = json::parse(published.payload).at("body").at("id").get<int>();
            // Comparing the whole payload with a fresh rendering for that tag covers the fields
            // that the tag list leaves out.
            EXPECT_EQ(published.payload, transfor_json(channel.position_of(tag))) << c.what;
            answered.push_back(tag);
        }
        // Order and repeats count: a bind followed by two requests must give {3, 3, 3}, so a lost
        // or doubled answer fails.
        EXPECT_THAT(answered, ElementsAreArray(c.answered)) << c.what;
        std::vector<std::string> subscribed;
        // These are the topics still subscribed after the last message. They are compared without
        // regard to order, while the unsubscriptions are compared in the order they were made.
        for (const auto& [topic, handler] : broker.subscriptions) {
            subscribed.push_back(topic);
        }
        EXPECT_THAT(subscribed, ::testing::UnorderedElementsAreArray(c.subscribed)) << c.what;
        EXPECT_THAT(broker.unsubscribed, ElementsAreArray(c.unsubscribed)) << c.what;
        EXPECT_FALSE(broker.unsubscribed_unknown) << c.what;
        std::vector<std::string> table;
        // The tag is compared as text, which is how "05" and "5" stay apart although both answer
        // as 5.
        for (const auto& entry : bindings.table) {
            table.push_back(entry.tag_id + " " + entry.device_id);
        }
        EXPECT_THAT(table, ElementsAreArray(c.bindings)) << c.what;
        EXPECT_EQ(reboots, c.reboots) << c.what;
        const std::vector<std::string> errors = capture.err.lines();
        EXPECT_EQ(errors.size(), c.error_lines.size()) << c.what << ": " << capture.err.text();
        // A wrong number of lines is reported above without stopping the test, so the loop ends at
        // the shorter list and does not read past either one.
        for (std::size_t k = 0; k < std::min(errors.size(), c.error_lines.size()); ++k) {
            // rfind with position 0 looks only at the start of the line, so a result of 0 means
            // the line begins with the expected text.
            EXPECT_EQ(errors[k].rfind(c.error_lines[k], 0), 0u) << c.what << ": " << errors[k];
        }
        // Every message on the command topic is announced.
        std::size_t commands = 0;
        // Counted from the input, so commands that are refused, malformed or of another type must
        // be announced as well; messages on application topics are not counted.
        for (const Message& message : c.messages) {
            commands += message.topic.empty() ? 1 : 0;
        }
        EXPECT_EQ(
            capture.out.count(std::string("收到来自指令主题 [") + kCommandTopic + "] 的消息。"),
            commands)
            << c.what;
    }
}

// Describes a start-up with a table already filled and at most one command waiting on the broker.
// Unlike in Case, the expected subscriptions include the command topic, because subscribe_channel
// asks for it itself.
struct StartCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> restored;  // tag, application topic
    std::string retained_command;  // what the broker keeps on the command topic; empty: nothing
    std::vector<std::string> subscribed;         // subscribed at the end
    std::vector<std::string> unsubscribed = {};  // every unsubscription, in order
    std::vector<std::string> bindings;           // "tag topic" at the end, in table order
};

// Tag and topic pairs in the form bound_tags expects to find them. The range 1 to 19 leaves one
// place in a table that holds 20, so a waiting bind of tag 20 has to append an entry during
// start-up.
std::vector<std::pair<std::string, std::string>> restored_tags(int from, int to) {
    std::vector<std::pair<std::string, std::string>> restored;
    for (int tag = from; tag <= to; ++tag) {
        restored.emplace_back(std::to_string(tag), "app2dev/T" + std::to_string(tag));
    }
    return restored;
}

// A command waiting on the broker reaches the gateway the moment the command topic is asked for,
// while the start-up may still be walking the restored table: the table is walked first, so the
// command always meets the whole restored table and its subscriptions.
TEST(CommandChannel, RestoredBindingsAreSubscribedBeforeTheCommandTopic) {
    // A rebound tag keeps its place in the table: C takes over tag 3 and still stands before tag
    // 5. Moving topic A from tag 3 to 7 changes the table but neither drops nor repeats a topic,
    // so no unsubscription is expected.
    const std::vector<StartCase> cases = {
        {.what = "restored bindings, no command",
         .restored = {{"3", "app2dev/A"}, {"5", "app2dev/B"}},
         .retained_command = "",
         .subscribed = {"app2dev/A", "app2dev/B", kCommandTopic},
         .bindings = {"3 app2dev/A", "5 app2dev/B"}},
        {.what = "a waiting bind rebinds a restored tag",
         .restored = {{"3", "app2dev/A"}, {"5", "app2dev/B"}},
         .retained_command = binding("C", "3").payload,
         .subscribed = {"app2dev/B", "app2dev/C", kCommandTopic},
         .unsubscribed = {"app2dev/A"},
         .bindings = {"3 app2dev/C", "5 app2dev/B"}},
        {.what = "a waiting bind moves a restored topic to another tag",
         .restored = {{"3", "app2dev/A"}},
         .retained_command = binding("A", "7").payload,
         .subscribed = {"app2dev/A", kCommandTopic},
         .bindings = {"7 app2dev/A"}},
        {.what = "a waiting bind adds a tag to a table that grows",
         .restored = restored_tags(1, 19),
         .retained_command = binding("X", "20").payload,
         .subscribed = then_names(then_names(topics(1, 19), {"app2dev/X"}), {kCommandTopic}),
         .bindings = then_names(bound_tags(1, 19), {"20 app2dev/X"})},
        {.what = "nothing restored",
         .restored = {},
         .retained_command = "",
         .subscribed = {kCommandTopic},
         .bindings = {}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture capture;
        RecordingBroker broker;
        // Must be stored before subscribe_channel runs, since the recorder hands it over when the
        // command topic is subscribed; no message is delivered by hand in this test. An empty
        // command is not stored, as it would count as a message with an empty payload.
        if (!c.retained_command.empty()) {
            broker.retained[kCommandTopic] = c.retained_command;
        }
        deviceTable bindings;
        // Filled directly, without the broker, so the subscriptions seen later come from
        // subscribe_channel or from the waiting bind.
        for (const auto& [tag, topic] : c.restored) {
            bindings.set(tag, topic);
        }
        positioningMapData last_record{};
        CommandChannel channel;
        channel.broker = broker.link();
        channel.position_topic = kPositionTopic;
        channel.bindings = &bindings;
        channel.last_record = &last_record;
        channel.position_of = [](int tag) { return positioningMapData{tag, 500, 500, 0, 0, 0}; };
        channel.start_reboot = [] { return true; };
        // The waiting command is reported as retained and must be carried out all the same: only a
        // reboot is ignored for being retained, a bind is not.
        channel.delivered_retained = [] { return true; };

        subscribe_channel(channel, kCommandTopic);

        // Every restored topic is asked for before the command topic, in table order.
        std::vector<std::string> restored_topics;
        for (const auto& [tag, topic] : c.restored) {
            restored_topics.push_back(topic);
        }
        // Takes the restored topics plus one. With A and B restored and C bound by the waiting
        // command, the first three requests must be A, B and the command topic, and C can only
        // come after them. The min keeps the range inside the list when too few topics were asked
        // for, so the comparison fails instead of reading past the end.
        const std::vector<std::string> first(
            broker.subscribed.begin(),
            broker.subscribed.begin() + static_cast<std::ptrdiff_t>(std::min(
                                            restored_topics.size() + 1, broker.subscribed.size())));
        EXPECT_THAT(first, ElementsAreArray(then_names(restored_topics, {kCommandTopic})));
        std::vector<std::string> subscribed;
        for (const auto& [topic, handler] : broker.subscriptions) {
            subscribed.push_back(topic);
        }
        EXPECT_THAT(subscribed, ::testing::UnorderedElementsAreArray(c.subscribed));
        EXPECT_THAT(broker.unsubscribed, ElementsAreArray(c.unsubscribed));
        EXPECT_FALSE(broker.unsubscribed_unknown);
        std::vector<std::string> table;
        for (const auto& entry : bindings.table) {
            table.push_back(entry.tag_id + " " + entry.device_id);
        }
        EXPECT_THAT(table, ElementsAreArray(c.bindings));
        // A bind handled in the middle of start-up must not be taken for an error or find the
        // table full.
        EXPECT_THAT(capture.err.lines(), IsEmpty());
    }
}

TEST(CommandChannel, ARequestWithAResponseTopicIsAnsweredThereTooWithItsCorrelationData) {
    struct RouteCase {
        const char* what;
        // No value means the message names no Response Topic at all; a value with an empty topic
        // is a different case, which is refused and reported.
        std::optional<ResponseRoute> route;
        bool responded;
        // Null means that nothing may be printed on standard error; otherwise exactly one line
        // must begin with this text.
        const char* error_line = nullptr;  // the one line of a refused Response Topic
    };
    // The length is given because the data starts with a zero byte: without it the string would
    // end there and be empty. The five bytes are 00, ff, 01, i and d.
    const std::string binary_data("\x00\xff\x01id", 5);
    // The refused topics fail either as MQTT topics to publish to or because they lie in a space
    // the gateways or the broker use. 65536 bytes is one more than an MQTT string can hold, and in
    // the malformed one the byte c3 opens a two-byte character that "(" cannot complete. Empty
    // Correlation Data is no reason to refuse.
    const std::vector<RouteCase> cases = {
        {"no Response Topic: the position topic alone", std::nullopt, false},
        {"Response Topic and Correlation Data", ResponseRoute{"app/A/answers", "req-17"}, true},
        {"Correlation Data of any bytes", ResponseRoute{"app/A/answers", binary_data}, true},
        {"no Correlation Data", ResponseRoute{"app/A/answers", ""}, true},
        {"a wildcard", ResponseRoute{"app/+/answers", "x"}, false, "错误：位置请求的响应主题"},
        {"a multi-level wildcard", ResponseRoute{"app/#", "x"}, false, "错误：位置请求的响应主题"},
        {"empty", ResponseRoute{"", "x"}, false, "错误：位置请求的响应主题"},
        {"too long", ResponseRoute{std::string(65536, 'a'), "x"}, false,
         "错误：位置请求的响应主题"},
        {"malformed UTF-8", ResponseRoute{"app/\xc3(", "x"}, false, "错误：位置请求的响应主题"},
        {"a control character", ResponseRoute{"app/\n/answers", "x"}, false,
         "错误：位置请求的响应主题"},
        {"a gateway's command topic", ResponseRoute{"ser2dev/gw-2", "x"}, false,
         "错误：位置请求的响应主题 \"ser2dev/gw-2\" 不予使用（属于网关的主题空间"},
        {"another gateway's answers", ResponseRoute{"positioning/gw-2", "x"}, false,
         "错误：位置请求的响应主题"},
        {"an application topic", ResponseRoute{"app2dev/B", "x"}, false,
         "错误：位置请求的响应主题"},
        {"the broker's own", ResponseRoute{"$SYS/broker/x", "x"}, false,
         "错误：位置请求的响应主题"},
    };
    for (const RouteCase& c : cases) {
        OutputCapture capture;
        RecordingBroker broker;
        deviceTable bindings;
        positioningMapData last_record{};
        std::optional<ResponseRoute> route;

        CommandChannel channel;
        channel.broker = broker.link();
        channel.position_topic = kPositionTopic;
        channel.bindings = &bindings;
        channel.last_record = &last_record;
        channel.position_of = [](int tag) {
            return positioningMapData{tag, 500, 500, 100 + tag, 200 + tag, 0};
        };
        channel.start_reboot = [] { return true; };
        channel.delivered_retained = [] { return false; };
        // Looks at route at the time of the request, so it can be changed after the handler has
        // been made.
        channel.response_route = [&] { return route; };
        const JsonMessageCallback command_handler = make_command_handler(channel);

        // The bind's own answer goes to the position topic only, whatever the command names.
        route = c.route;
        RecordingBroker::deliver(command_handler, kCommandTopic, binding("A", "4").payload);
        EXPECT_THAT(broker.responses, IsEmpty()) << c.what;
        // Fails at once if the bind has not subscribed the topic, since the checks below would
        // then have no request to judge.
        ASSERT_TRUE(broker.deliver("app2dev/A", request("A").payload)) << c.what;

        const std::string answer = transfor_json(channel.position_of(4));
        // The first publication answers the bind, the second the request. Two are expected for
        // refused routes too: a bad Response Topic costs the requester only the extra answer.
        ASSERT_EQ(broker.published.size(), 2u) << c.what;
        EXPECT_EQ(broker.published[1].topic, kPositionTopic) << c.what;
        EXPECT_EQ(broker.published[1].payload, answer) << c.what;
        if (c.responded) {
            ASSERT_EQ(broker.responses.size(), 1u) << c.what;
            EXPECT_EQ(broker.responses[0].topic, c.route->topic) << c.what;
            EXPECT_EQ(broker.responses[0].payload, answer) << c.what;
            // The bytes must come back unchanged, zero byte included, because the requester
            // matches the answer to its request by them.
            EXPECT_EQ(broker.responses[0].correlation_data, c.route->correlation_data) << c.what;
        } else {
            EXPECT_THAT(broker.responses, IsEmpty()) << c.what;
        }
        const std::vector<std::string> errors = capture.err.lines();
        if (c.error_line) {
            ASSERT_EQ(errors.size(), 1u) << c.what << ": " << capture.err.text();
            EXPECT_EQ(errors[0].rfind(c.error_line, 0), 0u) << c.what << ": " << errors[0];
            EXPECT_LT(errors[0].size(), 1000u) << c.what << ": the topic is cut in the line";
        } else {
            EXPECT_THAT(errors, IsEmpty()) << c.what << ": " << capture.err.text();
        }
    }
}

// A flood of refused Response Topics costs one line per interval, with the count of the refused;
// the answers on the position topic all go out.
TEST(CommandChannel, RefusedResponseTopicsAreSaidOnceAnIntervalWithTheirCount) {
    // The first run keeps the channel's own reporting interval; the second sets it to zero, which
    // shows that all 50 refusals are noticed and only the reporting is held back.
    for (const bool every_one : {false, true}) {
        OutputCapture capture;
        RecordingBroker broker;
        deviceTable bindings;
        positioningMapData last_record{};
        std::optional<ResponseRoute> route;

        CommandChannel channel;
        channel.broker = broker.link();
        channel.position_topic = kPositionTopic;
        channel.bindings = &bindings;
        channel.last_record = &last_record;
        channel.position_of = [](int tag) { return positioningMapData{tag, 500, 500, 1, 2, 0}; };
        channel.start_reboot = [] { return true; };
        channel.delivered_retained = [] { return false; };
        channel.response_route = [&] { return route; };
        // The {id} part stands for any gateway, so the status topic of gw-2 is refused although
        // this channel belongs to gw-1.
        channel.response_rule.status_pattern = "site/{id}/status";
        if (every_one) {
            channel.response_refusals = std::make_shared<DropCount>(std::chrono::seconds(0));
        }
        // This handler lives only for the one call. The subscription made by the bind goes on
        // answering without it, as the 50 requests below rely on.
        RecordingBroker::deliver(make_command_handler(channel), kCommandTopic,
                                 binding("A", "4").payload);
        route = ResponseRoute{"site/gw-2/status", "x"};
        for (int k = 0; k < 50; ++k) {
            ASSERT_TRUE(broker.deliver("app2dev/A", request("A").payload));
        }
        // One answer to the bind and 50 to the requests: holding back the error lines must not
        // hold back answers.
        EXPECT_EQ(broker.published.size(), 51u);
        EXPECT_THAT(broker.responses, IsEmpty());
        const std::vector<std::string> errors = capture.err.lines();
        // The single line of the first run relies on the 50 requests taking less time than the
        // reporting interval.
        ASSERT_EQ(errors.size(), every_one ? 50u : 1u) << capture.err.text();
        // The first refusal is reported at once, so its line counts 1 request in both runs; the
        // later ones in the first run are still waiting to be reported when the test ends.
        EXPECT_EQ(errors[0],
                  "错误：位置请求的响应主题 \"site/gw-2/status\" 不予使用（是网关的状态或健康主题）"
                  "，只在位置主题上应答（1 个请求的响应主题因此未用，此类消息每 10 秒报告一次）。");
    }
}

// A reboot the gate refuses is said in its line and starts nothing.
TEST(CommandChannel, ARebootTheGateRefusesStartsNothing) {
    // The run without a refusal is the control: it shows that the same message does start a
    // reboot, so the 0 in the other run is the gate's doing.
    for (const bool refused : {false, true}) {
        OutputCapture capture;
        RecordingBroker broker;
        deviceTable bindings;
        positioningMapData last_record{};
        int reboots = 0;

        CommandChannel channel;
        channel.broker = broker.link();
        channel.position_topic = kPositionTopic;
        channel.bindings = &bindings;
        channel.last_record = &last_record;
        channel.position_of = [](int tag) { return positioningMapData{tag, 500, 500, 1, 2, 0}; };
        channel.start_reboot = [&] {
            ++reboots;
            return true;
        };
        // The message is live, so the rule against retained reboots cannot be what stops it.
        channel.delivered_retained = [] { return false; };
        // Returns the line to print when the reboot is refused, or no value to let it through. The
        // return type is spelled out because the two returns have different types and could not be
        // deduced.
        channel.reboot_refusal = [refused]() -> std::optional<std::string> {
            if (refused) {
                return std::string(
                    "警告：重启指令已关闭（GATEWAY_REBOOT_COMMAND=off），不予执行。");
            }
            return std::nullopt;
        };
        RecordingBroker::deliver(make_command_handler(channel), kCommandTopic,
                                 R"({"head":{"message_type":2011}})");
        EXPECT_EQ(reboots, refused ? 0 : 1);
        EXPECT_THAT(broker.published, IsEmpty());
        // The whole output is compared, so the gate's text must be printed unchanged and once, and
        // an allowed reboot must print nothing on standard error.
        EXPECT_EQ(capture.err.lines(),
                  refused ? std::vector<std::string>{"警告：重启指令已关闭（GATEWAY_REBOOT_COMMAND="
                                                     "off），不予执行。"}
                          : std::vector<std::string>{});
    }
}

}  // namespace
