// The topic handler against a real broker: subscriptions carried out by its worker, payloads
// parsed as JSON before the handlers see them, bad payloads reported and dropped, and JSON
// publishing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "mqtt_used.h"
#include "output_capture.h"
#include "test_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kPatience;
using test_support::MosquittoBroker;
using test_support::OutputCapture;
using test_support::TestPeer;
using test_support::unique_client_id;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

// Makes the expected error line by failing on the same payload here, so the parser's wording comes
// from the library and is not spelled out in the tests. A payload that does parse gives
// "(parses)", which matches no reported line, so the comparison fails.
std::string parse_error_line(const std::string& topic, const std::string& payload) {
    try {
        [[maybe_unused]] const json parsed = json::parse(payload);
    } catch (const json::parse_error& e) {
        return "在主题 \"" + topic + "\" 上发生JSON解析错误: " + e.what();
    }
    return "(parses)";
}

// A short, copy-free description of a value: copying or rendering a deeply nested one would
// recurse once per level.
std::string describe(const json& value) {
    // Walks down the first elements only, with a loop instead of recursion. For [[1]] it counts
    // the outer and the inner array, reaches the number and stops at depth 2.
    std::size_t depth = 0;
    for (const json* node = &value; node->is_array(); node = &node->front()) {
        ++depth;
        // An empty array has no front(), so the loop must end before its step expression runs.
        // [[]] therefore also counts as 2.
        if (node->empty()) {
            break;
        }
    }
    // The limit keeps the recursive dump() below away from deep values; a depth of exactly 100 is
    // still dumped.
    if (depth > 100) {
        return "array nested " + std::to_string(depth) + " deep";
    }
    // get_ref looks at the string in place, where get would copy the whole mebibyte.
    if (value.is_string() && value.get_ref<const std::string&>().size() > 100) {
        return "string of " + std::to_string(value.get_ref<const std::string&>().size()) + " bytes";
    }
    // dump() without an argument gives compact text with sorted keys, so expected values in the
    // tests are written that way, whatever the key order of the payload.
    return value.dump();
}

// What the JSON handlers were given, in order: (topic, description of the value).
class Deliveries {
  public:
    using Delivery = std::pair<std::string, std::string>;

    // The returned function keeps a pointer to this object, so the object must live as long as the
    // handler can call it. The name goes straight before the description: "B:" and the value 1 are
    // recorded as "B:1".
    MqttTopicsHandler::JsonCallback callback(const std::string& name = "") {
        return [this, name](const std::string& topic, const json& value) {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.emplace_back(topic, name + describe(value));
        };
    }

    // Hands out a copy, so a test can look through it while further messages are still being
    // recorded on another thread.
    std::vector<Delivery> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }
    // Polls for one delivery anywhere in the list. It says nothing about what else arrived, so
    // tests that care compare all() afterwards.
    bool wait_for(const Delivery& delivery) const {
        return eventually([&] {
            const auto got = all();
            return std::find(got.begin(), got.end(), delivery) != got.end();
        });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Delivery> got_;
};

class JsonSubscriptions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(handler_.connect("", "", true));
        ASSERT_TRUE(capture_.out.wait_for_line("连接成功！"));
    }

    // Waits for the given number of subscriptions to the topic, so passing 2 tells a repeated
    // subscription from the first. A failed ASSERT leaves only this helper: the calling test is
    // marked failed but goes on.
    void Subscribed(const std::string& topic, std::size_t times = 1) {
        ASSERT_TRUE(broker_.wait_for_subscription(id_, topic, times)) << topic;
    }

    // Members are built from top to bottom and destroyed in reverse. The capture comes first so
    // that it sees the handler's output from the start; the handler comes last because it needs
    // the broker's address and the id, and so that it goes while the objects it uses still exist.
    OutputCapture capture_;
    MosquittoBroker broker_;
    TestPeer peer_{broker_.uri()};
    const std::string id_ = unique_client_id("gw");
    Deliveries deliveries_;  // outlives the handler, whose callbacks write to it
    MqttTopicsHandler handler_{broker_.uri(), id_};
};

struct PayloadCase {
    std::string name;
    std::string payload;
    std::optional<std::string> delivered;  // how the handler sees it; none for a parse error
};

// The cases are sent in this order over one subscription. The last, ordinary object shows that
// messages still get through after the huge and deeply nested ones.
std::vector<PayloadCase> payload_cases() {
    // 1 << 20 is 1048576 letters. In quotes they are one valid JSON string of that length; bare,
    // they are a parse error.
    const std::string mebibyte(1 << 20, 'x');
    return {
        {"object with white space", " \n\t{ \"b\": 1, \"a\": [true, null] }\r\n ",
         R"({"a":[true,null],"b":1})"},
        {"null", "null", "null"},
        {"true", "true", "true"},
        {"empty", "", std::nullopt},
        {"plain words", "hello gateway", std::nullopt},
        {"two values", "{\"a\":1} {\"b\":2}", std::nullopt},
        {"a comment", "{\"a\":1 /* note */}", std::nullopt},
        {"a line comment first", "// note\n{}", std::nullopt},
        {"invalid UTF-8 in a string", "\"\xc3\x28\"", std::nullopt},
        {"bytes that are no text", std::string("\xff\x00\x01\x80", 4), std::nullopt},
        {"1 MiB string", "\"" + mebibyte + "\"", "string of 1048576 bytes"},
        {"1 MiB of letters", mebibyte, std::nullopt},
        {"100000 '[' left open", std::string(100000, '['), std::nullopt},
        {"100000 '[' closed again", std::string(100000, '[') + std::string(100000, ']'),
         "array nested 100000 deep"},
        {"an object after all that", "{\"ok\":true}", R"({"ok":true})"},
    };
}

TEST_F(JsonSubscriptions, PayloadsReachTheHandlerParsedOrAreReportedAndDropped) {
    const std::string topic = "app2dev/" + id_;
    handler_.AddSubscription(topic, deliveries_.callback());
    Subscribed(topic);

    for (const auto& c : payload_cases()) {
        // Both counts are taken before publishing, so the checks below can tell what this one
        // payload caused from what earlier cases left behind.
        const std::size_t delivered_before = deliveries_.size();
        const std::size_t errors_before = capture_.err.lines().size();
        peer_.publish(topic, c.payload);
        // Growth of either count ends the wait. Which of the two had to grow, and that it grew by
        // exactly one, is checked afterwards.
        ASSERT_TRUE(eventually([&] {
            return deliveries_.size() > delivered_before ||
                   capture_.err.lines().size() > errors_before;
        })) << c.name
            << ": neither delivered nor reported";
        // Whatever it was, the next message is handled: the loop goes on with it.
        if (c.delivered) {
            ASSERT_EQ(deliveries_.size(), delivered_before + 1) << c.name;
            EXPECT_THAT(deliveries_.all().back(), Pair(topic, *c.delivered)) << c.name;
            EXPECT_EQ(capture_.err.lines().size(), errors_before) << c.name;
        } else {
            // This has to be an ASSERT: the next line calls back(), which needs at least one line
            // to be there.
            ASSERT_EQ(capture_.err.lines().size(), errors_before + 1) << c.name;
            EXPECT_EQ(capture_.err.lines().back(), parse_error_line(topic, c.payload)) << c.name;
            EXPECT_EQ(deliveries_.size(), delivered_before) << c.name;
        }
    }
}

// The handler and the error line must both name the topic the message was published to, not the
// filter with the plus sign.
TEST_F(JsonSubscriptions, WildcardSubscriptionNamesTheConcreteTopic) {
    handler_.AddSubscription("app2dev/+", deliveries_.callback());
    Subscribed("app2dev/+");

    peer_.publish("app2dev/phone-7", "not json");
    peer_.publish("app2dev/phone-7", "[1]");
    // The bad payload was published first, so once the good one is delivered the error has already
    // been printed and can be checked without another wait.
    ASSERT_TRUE(deliveries_.wait_for({"app2dev/phone-7", "[1]"}));
    EXPECT_THAT(capture_.err.lines(), ElementsAre(parse_error_line("app2dev/phone-7", "not json")));
}

TEST_F(JsonSubscriptions, ErrorsEscapingAHandlerAreReportedAndTheNextMessageIsHandled) {
    const std::string topic = "ser2dev/" + id_;
    handler_.AddSubscription(topic, [&](const std::string& t, const json& j) {
        // value() falls back to an empty string when the key is absent, so such a message would
        // simply be recorded.
        const std::string kind = j.value("throw", "");
        if (kind == "json") {
            (void)j.at("missing");  // the library's out_of_range, not a parse error
        } else if (kind == "standard") {
            throw std::runtime_error("tag number out of range");
        } else if (kind == "other") {
            // An int is not derived from std::exception and has no what(), so the report can only
            // say that the exception is unknown.
            throw 42;
        } else if (kind == "parse") {
            // A parse error thrown inside the handler is reported with the same line as a bad
            // payload, although the message itself was valid JSON. The last expected line below
            // relies on this.
            [[maybe_unused]] const json parsed = json::parse("{");
        }
        // Reached only when nothing was thrown, here by the fifth message. Its delivery marks the
        // point by which the four failures before it have been reported.
        deliveries_.callback()(t, j);
    });
    Subscribed(topic);

    peer_.publish(topic, R"({"throw":"json"})");
    peer_.publish(topic, R"({"throw":"standard"})");
    peer_.publish(topic, R"({"throw":"other"})");
    peer_.publish(topic, R"({"throw":"parse"})");
    peer_.publish(topic, R"({"throw":"nothing"})");
    ASSERT_TRUE(deliveries_.wait_for({topic, R"({"throw":"nothing"})"}));

    // The same failing lookup is made here to get the library's own text for a missing key.
    std::string missing_key;
    try {
        (void)json::object().at("missing");
    } catch (const json::out_of_range& e) {
        missing_key = e.what();
    }
    const std::string prefix = "在主题 \"" + topic + "\" 上处理消息时出错: ";
    EXPECT_THAT(capture_.err.lines(),
                ElementsAre(prefix + missing_key, prefix + "tag number out of range",
                            prefix + "未知异常", parse_error_line(topic, "{")));
}

TEST_F(JsonSubscriptions, RepeatedSubscriptionWarnsOnceAndTheNewHandlerTakesOver) {
    handler_.AddSubscription("dup/t", deliveries_.callback("A:"));
    Subscribed("dup/t");  // applied before the second: they are not folded into one
    handler_.AddSubscription("dup/t", deliveries_.callback("B:"));
    // Waiting for the second request makes sure the replacement is in force before anything is
    // published; otherwise handler A might still get the message.
    Subscribed("dup/t", 2);

    peer_.publish("dup/t", "1");
    ASSERT_TRUE(deliveries_.wait_for({"dup/t", "B:1"}));
    EXPECT_THAT(deliveries_.all(), ElementsAre(Pair("dup/t", "B:1")));
    EXPECT_THAT(capture_.err.lines(), ElementsAre("警告：主题 \"dup/t\" 的订阅已存在，将被覆盖。"));
    // The warning does not stop the second subscription: the worker carries out both.
    EXPECT_EQ(capture_.out.count("工作线程：正在执行订阅主题: dup/t"), 2u);
}

TEST_F(JsonSubscriptions, AddThenRemoveReachTheControllerInThatOrder) {
    handler_.AddSubscription("gone/t", deliveries_.callback());
    Subscribed("gone/t");  // applied before the removal: they are not folded into nothing
    handler_.RemoveSubscription("gone/t");
    ASSERT_TRUE(capture_.out.wait_for_line("工作线程：已取消订阅主题: gone/t"));

    // Removing it again, or a topic never added, only says so; no task is queued. A later
    // subscription marks the point by which such a task would have run.
    handler_.RemoveSubscription("gone/t");
    handler_.RemoveSubscription("never/added");
    handler_.AddSubscriptions({}, [](const json&) {});
    handler_.AddSubscription("fence/t", deliveries_.callback());
    ASSERT_TRUE(capture_.out.wait_for_line("正在订阅主题: fence/t"));

    // The connection's own two lines are left out, so the rest can be compared as one exact
    // sequence. Any task queued by the repeated or unknown removals, or by the empty topic list,
    // would show up before the fence lines.
    std::vector<std::string> worker_and_controller;
    for (const auto& line : capture_.out.lines()) {
        if (line != "正在连接到 MQTT 代理..." && line != "连接成功！") {
            worker_and_controller.push_back(line);
        }
    }
    // The worker announces a subscription before the controller acts on it, but reports a removal
    // only after the controller's line.
    EXPECT_THAT(worker_and_controller,
                ElementsAre("工作线程：正在执行订阅主题: gone/t", "正在订阅主题: gone/t",
                            "正在取消订阅主题: gone/t", "工作线程：已取消订阅主题: gone/t",
                            "工作线程：正在执行订阅主题: fence/t", "正在订阅主题: fence/t"));
    EXPECT_THAT(capture_.err.lines(), ElementsAre("无法移除订阅：主题 \"gone/t\" 未被订阅。",
                                                  "无法移除订阅：主题 \"never/added\" 未被订阅。"));
}

TEST_F(JsonSubscriptions, SeveralTopicsShareOneSimpleHandler) {
    std::mutex mutex;
    std::vector<std::string> values;
    // m/1 is listed twice on purpose: the second entry replaces the first with a warning, so one
    // message on m/1 still calls the handler once.
    handler_.AddSubscriptions({"m/1", "m/2", "m/1"}, [&](const json& value) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value.dump());
    });
    Subscribed("m/1");  // once or twice: the second may fold into the first if it is waiting
    Subscribed("m/2");

    peer_.publish("m/1", "1");
    peer_.publish("m/2", "2");
    // The handler writes to the vector on another thread, so even reading its size needs the lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_THAT(values, ElementsAre("1", "2"));
    }
    EXPECT_THAT(capture_.err.lines(), ElementsAre("警告：主题 \"m/1\" 的订阅已存在，将被覆盖。"));
    EXPECT_EQ(capture_.out.count("工作线程：正在执行订阅主题: m/2"), 1u);
}

TEST_F(JsonSubscriptions, HandlerMaySubscribeAndPublishFromInsideItsOwnCall) {
    // As the gateway's command handler does: it runs under the registry lock.
    const std::string command_topic = "ser2dev/" + id_;
    const std::string app_topic = "app2dev/" + id_;
    // The answer is published without the retain flag, so the peer has to be subscribed before the
    // command is sent or it would miss it.
    peer_.subscribe("positioning/#");
    handler_.AddSubscription(command_topic, [&](const std::string&, const json&) {
        handler_.AddSubscription(app_topic, deliveries_.callback());
        handler_.PublishJson("positioning/" + id_, json{{"bound", true}}, 0, false);
    });
    Subscribed(command_topic);

    peer_.publish(command_topic, "{}");
    // If either call inside the handler waited for a lock held during delivery, no answer would
    // arrive and this would come back empty.
    auto answer = peer_.next_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->to_string(), R"({"bound":true})");
    Subscribed(app_topic);
    peer_.publish(app_topic, "3");
    EXPECT_TRUE(deliveries_.wait_for({app_topic, "3"}));
}

TEST_F(JsonSubscriptions, PublishJsonSendsCompactTextInKeyOrder) {
    peer_.subscribe("out/#");
    json value;
    value["b"] = 1;
    // A braced list whose entries are all pairs starting with a string becomes an object, so this
    // is {"z":...,"y":null}. Keys go in as b, a and z, y but must come out sorted.
    value["a"] = {{"z", "位置"}, {"y", nullptr}};
    handler_.PublishJson("out/t", value, 0, false);
    // The byte is not valid UTF-8, so turning the value into text throws. Nothing is sent for it,
    // and the publish after it must still go through.
    handler_.PublishJson("out/bad", json("\xff"), 0, false);
    handler_.PublishJson("out/t", json::array(), 1, false);

    // Three publishes give only two messages: the second one received is the empty array, which
    // shows that the bad value did not reach the broker.
    auto first = peer_.next_message();
    auto second = peer_.next_message();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->to_string(), R"({"a":{"y":null,"z":"位置"},"b":1})");
    EXPECT_EQ(second->to_string(), "[]");
    // A broker delivers at the lower of the publishing and the subscribed QoS, so this also needs
    // the peer to have subscribed with at least 1.
    EXPECT_EQ(second->get_qos(), 1);

    std::string invalid_utf8;
    try {
        (void)json("\xff").dump();
    } catch (const json::type_error& e) {
        invalid_utf8 = e.what();
    }
    EXPECT_THAT(capture_.err.lines(),
                ElementsAre("向主题 \"out/bad\" 发布 JSON 失败: " + invalid_utf8));
}

TEST_F(JsonSubscriptions, StatusTopicPrintsTheValueIndentedByTwo) {
    handler_.InitBaseSubscription();
    Subscribed("ser/dev");

    // The inner {1, 2} does not start with a string, so it becomes an array, while the outer pairs
    // make an object.
    const json status = {{"uptime", 12}, {"tags", {1, 2}}};
    peer_.publish("ser/dev", status.dump());
    // Output is captured line by line, so the indented text is split the same way: the prefix with
    // the opening brace, four lines for tags, one for uptime and the closing brace make 7.
    std::vector<std::string> expected;
    std::istringstream rendered("[收到系统状态] " + status.dump(2));
    for (std::string line; std::getline(rendered, line);) {
        expected.push_back(line);
    }
    ASSERT_EQ(expected.size(), 7u);  // spread over several lines
    // Once the last line is there, the ones before it are too, so the block can be compared in one
    // go as neighbouring lines.
    ASSERT_TRUE(capture_.out.wait_for_line(expected.back()));
    const auto lines = capture_.out.lines();
    const auto first = std::find(lines.begin(), lines.end(), expected.front());
    ASSERT_NE(first, lines.end());
    EXPECT_THAT(std::vector<std::string>(first, first + expected.size()),
                ElementsAreArray(expected));

    // Too deeply nested to be rendered: refused in one line instead of exhausting the stack.
    peer_.publish("ser/dev", std::string(100000, '[') + std::string(100000, ']'));
    // The parser accepts this payload, as the closed brackets among the payload cases show. The
    // refusal comes from the status handler, since 100000 levels are far beyond 128.
    EXPECT_TRUE(capture_.err.wait_for_line("处理系统状态时出错: JSON 嵌套超过 128 层"));
}

TEST(JsonSubscriptionsRenewal, SubscriptionsSurviveABrokerRestart) {
    OutputCapture capture;
    MosquittoBroker broker;
    const std::string id = unique_client_id("gw");
    Deliveries deliveries;
    MqttTopicsHandler handler(broker.uri(), id);
    ASSERT_TRUE(handler.connect("", "", true));

    const std::string topic = "ser2dev/" + id;
    handler.AddSubscription(topic, deliveries.callback());
    ASSERT_TRUE(broker.wait_for_subscription(id, topic));
    // Taken as a baseline, so that only renewals after the restart count, whatever was printed
    // around the first connection.
    const std::size_t renewed_before = capture.out.count("正在重新订阅主题: " + topic);
    {
        TestPeer peer(broker.uri());
        peer.publish(topic, "1");
        ASSERT_TRUE(deliveries.wait_for({topic, "1"}));
    }

    broker.stop();
    ASSERT_THAT(capture.err.wait_for_prefix("错误：连接已丢失。原因: "), Not(IsEmpty()));
    broker.start();
    // The first success line belongs to the initial connection, so the second one proves the
    // reconnect. It gets up to 90 seconds.
    ASSERT_TRUE(capture.out.wait_for_line("连接成功！", 2, std::chrono::seconds(90)));
    ASSERT_TRUE(broker.wait_for_subscription(id, topic));  // the new broker's log is fresh
    // Exactly one more renewal: the topic is asked for again after the restart, but not twice.
    EXPECT_EQ(capture.out.count("正在重新订阅主题: " + topic), renewed_before + 1);

    TestPeer peer(broker.uri());
    peer.publish(topic, "2");
    EXPECT_TRUE(deliveries.wait_for({topic, "2"}));
}

// What a bind does while the connection is down (the loss came between the connection and the
// first subscription, or the bind just before the loss): the topic is served once it is back.
TEST(JsonSubscriptionsRenewal, ATopicAddedWhileTheBrokerIsAwayIsServedOnceItIsBack) {
    OutputCapture capture;
    MosquittoBroker broker;
    const std::string id = unique_client_id("gw");
    Deliveries deliveries;
    MqttTopicsHandler handler(broker.uri(), id);
    ASSERT_TRUE(handler.connect("", "", true));
    broker.stop();
    // The handler must have noticed the loss first. Otherwise the subscription could still be
    // tried on the old connection and the warning awaited below would not appear.
    ASSERT_TRUE(eventually([&] { return !handler.isConnected(); }));

    const std::string topic = "app2dev/" + id;
    handler.AddSubscription(topic, deliveries.callback());
    // This warning shows that the worker has already run the task while offline. The later
    // subscription can then only come from what was kept for the reconnect.
    ASSERT_TRUE(capture.err.wait_for_line("警告：未连接，主题 \"" + topic + "\" 将在连接后订阅。"));
    broker.start();
    ASSERT_TRUE(broker.wait_for_subscription(id, topic));
    TestPeer peer(broker.uri());
    peer.publish(topic, "3");
    EXPECT_TRUE(deliveries.wait_for({topic, "3"}));
}

// connect() is not called here, so the worker's tasks reach a client without a connection. Both
// forms of handler, with and without the topic, take the same path.
TEST(JsonSubscriptionsOffline, SubscribeTaskMeetsTheUnconnectedClient) {
    OutputCapture capture;
    MqttTopicsHandler handler("tcp://127.0.0.1:1", unique_client_id("gw"));
    handler.AddSubscription("off/t", [](const std::string&, const json&) {});
    const std::string kept = "警告：未连接，主题 \"off/t\" 将在连接后订阅。";
    // Waiting here keeps the two subscriptions from being folded into one and fixes the order of
    // the lines compared at the end.
    ASSERT_TRUE(capture.err.wait_for_line(kept));
    handler.AddSubscription("off/t", [](const json&) {});
    ASSERT_TRUE(capture.err.wait_for_line(kept, 2));
    handler.PublishJson("off/t", json::object(), 0, false);

    // Only the worker's lines appear: without a connection the controller does not announce a
    // subscription of its own.
    EXPECT_THAT(capture.out.lines(), ElementsAre("工作线程：正在执行订阅主题: off/t",
                                                 "工作线程：正在执行订阅主题: off/t"));
    // The overwrite warning stands before the second offline warning because the former comes from
    // the call itself and the latter from the worker's later run.
    EXPECT_THAT(capture.err.lines(),
                ElementsAre(kept, "警告：主题 \"off/t\" 的订阅已存在，将被覆盖。", kept,
                            "错误：未连接，无法发布消息到主题 \"off/t\""));
}

}  // namespace
