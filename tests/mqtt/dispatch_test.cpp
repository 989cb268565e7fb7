// The controller's registry of topic filters against a real broker: what subscribe, unsubscribe
// and publish report and send, and which callbacks an arriving message reaches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mosquitto_broker.h"
#include "mqtt_controller.h"
#include "output_capture.h"
#include "test_peer.h"

namespace {

using test_support::kPatience;
using test_support::MosquittoBroker;
using test_support::OutputCapture;
using test_support::TestPeer;
using test_support::unique_client_id;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const char kNoMatch[] = "收到消息，但未匹配任何已注册的回调: ";

// Every call a callback got, in order, named by the callback.
class CallLog {
  public:
    using Call = std::pair<std::string, std::string>;  // (callback name, topic + "|" + payload)

    MqttController::MessageCallback callback(const std::string& name) {
        return [this, name](const std::string& topic, const std::string& payload) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                calls_.emplace_back(name, topic + "|" + payload);
            }
            changed_.notify_all();
        };
    }

    // Waits until the call has been made, then returns every call so far.
    std::vector<Call> until(const Call& call) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] {
            for (const auto& c : calls_) {
                if (c == call) {
                    return true;
                }
            }
            return false;
        });
        return calls_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(controller_.connect("", "", false));
        capture_.out.wait_for_line("连接成功！");
    }

    // The broker holds the controller's subscription: messages published now reach it.
    void Subscribed(const std::string& filter, int qos = 0) {
        ASSERT_TRUE(broker_.wait_for_subscription(id_, filter, 1, qos)) << filter;
    }

    OutputCapture capture_;
    MosquittoBroker broker_;
    TestPeer peer_{broker_.uri()};
    const std::string id_ = unique_client_id("gw");
    CallLog log_;  // outlives the controller, whose callbacks write to it
    MqttController controller_{broker_.uri(), id_};
};

TEST_F(Dispatch, MessageReachesTheSubscribedCallbackOnceWithTopicAndPayloadUnchanged) {
    controller_.subscribe("gw/a", 0, log_.callback("A"));
    Subscribed("gw/a");

    const std::string not_text("\xff\xfe\x00raw\x80", 7);
    peer_.publish("gw/a", not_text);
    peer_.publish("gw/a", "");
    peer_.publish("gw/a", "last");

    EXPECT_THAT(
        log_.until({"A", "gw/a|last"}),
        ElementsAre(Pair("A", "gw/a|" + not_text), Pair("A", "gw/a|"), Pair("A", "gw/a|last")));
    EXPECT_EQ(capture_.out.count("正在订阅主题: gw/a"), 1u);
    EXPECT_THAT(capture_.err.lines(), IsEmpty());
}

TEST_F(Dispatch, EveryMatchingFilterIsCalledOnceAndEmptyCallbacksAreSkipped) {
    // On 3.1.1 the broker sends one copy of a message however many filters match it; each
    // matching filter is called with it once (on MQTT 5:
    // OnMqtt5OverlappingFiltersAreEachCalledOnce).
    controller_.disconnect();
    controller_.setProtocolVersion(MqttVersionChoice::v3_1_1);
    ASSERT_TRUE(controller_.connect("", "", false));
    controller_.subscribe("a/#", 0, log_.callback("wide"));
    controller_.subscribe("a/b", 0, log_.callback("exact"));
    controller_.subscribe("c/d", 0, MqttController::MessageCallback());
    Subscribed("a/#");
    Subscribed("a/b");
    Subscribed("c/d");

    peer_.publish("a/b", "1");
    peer_.publish("c/d", "2");
    peer_.publish("a/x", "3");

    EXPECT_THAT(
        log_.until({"wide", "a/x|3"}),
        UnorderedElementsAre(Pair("wide", "a/b|1"), Pair("exact", "a/b|1"), Pair("wide", "a/x|3")));
    EXPECT_TRUE(capture_.out.wait_for_line(std::string(kNoMatch) + "c/d"));
    EXPECT_EQ(capture_.out.count(std::string(kNoMatch) + "a/b"), 0u);
}

TEST_F(Dispatch, SubscribingAFilterAgainReplacesItsCallback) {
    controller_.subscribe("r/t", 0, log_.callback("old"));
    controller_.subscribe("r/t", 0, log_.callback("new"));
    Subscribed("r/t");

    peer_.publish("r/t", "x");
    EXPECT_THAT(log_.until({"new", "r/t|x"}), ElementsAre(Pair("new", "r/t|x")));
}

TEST_F(Dispatch, RefusedSubscriptionLeavesNoCallbackForTheFilter) {
    controller_.subscribe("q/t", 0, log_.callback("first"));
    Subscribed("q/t");
    // The library refuses a QoS of 3 at once; the filter's earlier callback goes as well, while
    // the broker still sends the topic.
    controller_.subscribe("q/t", 3, log_.callback("second"));
    ASSERT_THAT(capture_.err.wait_for_prefix("订阅错误: "), Not(IsEmpty()));

    peer_.publish("q/t", "x");
    EXPECT_TRUE(capture_.out.wait_for_line(std::string(kNoMatch) + "q/t"));
    EXPECT_EQ(capture_.out.count("正在订阅主题: q/t"), 2u);
}

// On MQTT 5 mosquitto sends one copy of a message per matching subscription; each subscription
// carries an identifier of its own, so each copy reaches its own filter alone: once per filter,
// as on 3.1.1.
TEST_F(Dispatch, OnMqtt5OverlappingFiltersAreEachCalledOnce) {
    ASSERT_EQ(controller_.sessionVersion(), kMqttVersion5);
    controller_.subscribe("o/#", 0, log_.callback("wide"));
    controller_.subscribe("o/+", 0, log_.callback("level"));
    controller_.subscribe("o/b", 0, log_.callback("exact"));
    controller_.subscribe("z/mark", 0, log_.callback("mark"));
    Subscribed("o/#");
    Subscribed("o/+");
    Subscribed("o/b");
    Subscribed("z/mark");

    peer_.publish("o/b", "1");
    peer_.publish("o/x/y", "2");
    peer_.publish("o/end", "3");
    // Delivered after every copy of the messages before it: no late second copy is missed.
    peer_.publish("z/mark", "m");

    EXPECT_THAT(
        log_.until({"mark", "z/mark|m"}),
        UnorderedElementsAre(Pair("wide", "o/b|1"), Pair("level", "o/b|1"), Pair("exact", "o/b|1"),
                             Pair("wide", "o/x/y|2"), Pair("wide", "o/end|3"),
                             Pair("level", "o/end|3"), Pair("mark", "z/mark|m")));
}

TEST_F(Dispatch, ListSubscriptionIsOneRequestForAllFilters) {
    controller_.subscribe(std::vector<std::string>{"l/1", "l/2"}, 1, log_.callback("list"));
    Subscribed("l/1", 1);
    Subscribed("l/2", 1);

    // One SUBSCRIBE packet naming both filters, each with the QoS given: the broker logs the
    // filters of a request between its "Received SUBSCRIBE" and its "Sending SUBACK".
    const auto lines = broker_.log_lines();
    bool one_request = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].ends_with("Received SUBSCRIBE from " + id_)) {
            continue;
        }
        std::vector<std::string> filters;
        for (std::size_t j = i + 1;
             j < lines.size() && !lines[j].ends_with("Sending SUBACK to " + id_); ++j) {
            const auto tab = lines[j].find('\t');
            if (tab != std::string::npos) {
                filters.push_back(lines[j].substr(tab + 1));
            }
        }
        one_request |= filters == std::vector<std::string>{"l/1 (QoS 1)", "l/2 (QoS 1)"};
    }
    EXPECT_TRUE(one_request) << broker_.log();

    peer_.publish("l/1", "a");
    peer_.publish("l/2", "b");
    EXPECT_THAT(log_.until({"list", "l/2|b"}),
                ElementsAre(Pair("list", "l/1|a"), Pair("list", "l/2|b")));
    EXPECT_EQ(capture_.out.count("正在批量订阅主题..."), 1u);

    controller_.subscribe(std::vector<std::string>{"l/3", "l/4"}, 3, log_.callback("refused"));
    EXPECT_THAT(capture_.err.wait_for_prefix("批量订阅错误: "), Not(IsEmpty()));
}

TEST_F(Dispatch, UnsubscribeDropsTheCallbackAndAsksTheBrokerEvenForUnknownFilters) {
    controller_.subscribe("u/t", 0, log_.callback("exact"));
    controller_.subscribe("u/#", 0, log_.callback("wide"));
    Subscribed("u/t");
    Subscribed("u/#");

    ASSERT_TRUE(test_support::eventually([&] { return controller_.isGranted("u/t"); }));
    controller_.unsubscribe("u/t");
    controller_.unsubscribe("never/subscribed");
    ASSERT_TRUE(broker_.wait_for_log_line_ending("Received UNSUBSCRIBE from " + id_, 2));
    // Nothing of a removed filter stays behind (bind churn goes through ever new topics).
    EXPECT_FALSE(controller_.isGranted("u/t"));
    EXPECT_TRUE(controller_.isGranted("u/#"));

    peer_.publish("u/t", "x");
    EXPECT_THAT(log_.until({"wide", "u/t|x"}), ElementsAre(Pair("wide", "u/t|x")));
    EXPECT_EQ(capture_.out.count("正在取消订阅主题: u/t"), 1u);
    EXPECT_EQ(capture_.out.count("正在取消订阅主题: never/subscribed"), 1u);

    // A filter that is not valid text is refused by the library itself.
    controller_.unsubscribe("bad/\xff");
    EXPECT_THAT(capture_.err.wait_for_prefix("取消订阅错误: "), Not(IsEmpty()));
}

TEST_F(Dispatch, SubscribingWhileMessagesStreamInDoesNotDeadlock) {
    // The library holds its own lock while it delivers a message, and the dispatch then takes
    // the registry lock; a subscribe that kept the registry lock while calling the library
    // would take them the other way round.
    // Shared with the callback: flooded messages still arrive after the test body has returned,
    // until the controller (a fixture member) is destroyed.
    const auto delivered = std::make_shared<std::atomic<int>>(0);
    controller_.subscribe("f/flood", 0,
                          [delivered](const std::string&, const std::string&) { ++*delivered; });
    Subscribed("f/flood");

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) {
            if (!peer_.publish_nowait("f/flood", "x")) {
                std::this_thread::yield();
            }
        }
    });
    // Subscribing only starts once messages are being delivered, so the two really overlap.
    const bool streaming = test_support::eventually([&] { return *delivered > 0; });
    constexpr int kSubscriptions = 2000;
    std::atomic<int> subscribed{0};
    std::thread worker([&] {
        for (int i = 0; streaming && i < kSubscriptions; ++i) {
            controller_.subscribe("f/t" + std::to_string(i % 20), 0,
                                  [](const std::string&, const std::string&) {});
            ++subscribed;
        }
    });
    const bool finished =
        !streaming || test_support::eventually([&] { return subscribed == kSubscriptions; },
                                               std::chrono::seconds(90));
    stop = true;
    flood.join();
    if (!finished) {
        // The two threads are stuck for good: nothing can be joined or destroyed cleanly.
        std::cerr << "deadlock: subscribe stuck after " << subscribed << " calls" << std::endl;
        std::abort();
    }
    worker.join();
    EXPECT_TRUE(streaming) << "no flooded message arrived";
}

TEST_F(Dispatch, PublishedMessagesCarryTopicPayloadAndRetainFlag) {
    peer_.subscribe("pub/#");
    const std::string not_text("\x00\xff bytes", 8);
    controller_.publish("pub/empty", "", 0, false);
    controller_.publish("pub/bytes", not_text, 1, false);
    controller_.publish("pub/kept", "kept", 0, true);
    controller_.publish("pub/bad", "x", 3, false);
    controller_.publish("pub/after", "after", 0, false);

    std::vector<std::pair<std::string, std::string>> received;
    for (int i = 0; i < 4; ++i) {
        auto message = peer_.next_message();
        ASSERT_TRUE(message) << "message " << i << " did not arrive";
        received.emplace_back(message->get_topic(), message->to_string());
    }
    EXPECT_THAT(received, ElementsAre(Pair("pub/empty", ""), Pair("pub/bytes", not_text),
                                      Pair("pub/kept", "kept"), Pair("pub/after", "after")));
    ASSERT_EQ(capture_.err.lines().size(), 1u);
    EXPECT_THAT(capture_.err.lines()[0], StartsWith("错误：发布消息时发生异常 - "));
    EXPECT_THAT(capture_.err.lines()[0], HasSubstr("Bad QoS"));
    EXPECT_THAT(capture_.out.lines(), ElementsAre("正在连接到 MQTT 代理...", "连接成功！"));

    // The retained message is handed to a subscriber that comes later.
    TestPeer late(broker_.uri());
    late.subscribe("pub/kept");
    auto kept = late.next_message();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->to_string(), "kept");
    EXPECT_TRUE(kept->is_retained());
}

TEST(DispatchOffline, TheRegistryChangesWhileNotConnectedAndNothingIsSent) {
    OutputCapture capture;
    MqttController controller("tcp://127.0.0.1:1", unique_client_id("gw"));

    controller.subscribe("o/t", 0, [](const std::string&, const std::string&) {});
    controller.subscribe(std::vector<std::string>{"o/1", "o/2"}, 0,
                         [](const std::string&, const std::string&) {});
    controller.unsubscribe("o/t");
    controller.publish("o/t", "x", 0, false);
    controller.resubscribeAll(0);
    controller.disconnect();

    EXPECT_THAT(capture.err.lines(), ElementsAre("警告：未连接，主题 \"o/t\" 将在连接后订阅。",
                                                 "警告：未连接，多个主题将在连接后订阅。",
                                                 "警告：未连接，主题 \"o/t\" 已从订阅表中移除。",
                                                 "错误：未连接，无法发布消息到主题 \"o/t\"",
                                                 "错误：未连接，无法重新订阅主题"));
    EXPECT_THAT(capture.out.lines(), IsEmpty());
}

// The registry is what the controller wants subscribed: every connection asks for all of it,
// what changed while the connection was down included.
TEST(DispatchAcrossOutage, EveryConnectionAsksForTheRegistryAsItIsThen) {
    OutputCapture capture;
    MosquittoBroker broker;
    const std::string id = unique_client_id("gw");
    CallLog log;
    MqttController controller(broker.uri(), id);

    controller.subscribe("early/t", 0, log.callback("early"));  // before any connection
    ASSERT_TRUE(controller.connect("", "", true));
    ASSERT_TRUE(broker.wait_for_subscription(id, "early/t"));
    controller.subscribe("kept/t", 0, log.callback("kept"));
    controller.subscribe("dropped/t", 0, log.callback("dropped"));
    ASSERT_TRUE(broker.wait_for_subscription(id, "dropped/t"));

    broker.stop();
    ASSERT_FALSE(capture.err.wait_for_prefix("错误：连接已丢失。原因: ").empty());
    // The loss is printed just before the flag is lowered.
    ASSERT_TRUE(test_support::eventually([&] { return !controller.isConnected(); }));
    controller.unsubscribe("dropped/t");
    controller.subscribe("late/t", 0, log.callback("late"));
    broker.start();
    ASSERT_TRUE(capture.out.wait_for_line("连接成功！", 2, std::chrono::seconds(90)));

    // The session is clean and the new broker's log fresh: what it was asked for is the registry.
    for (const char* topic : {"early/t", "kept/t", "late/t"}) {
        ASSERT_TRUE(broker.wait_for_subscription(id, topic)) << topic;
    }
    TestPeer peer(broker.uri());
    // In order from one publisher: once the last has come, the others have too.
    for (const char* topic : {"early/t", "kept/t", "dropped/t", "late/t"}) {
        peer.publish(topic, "back");
    }
    EXPECT_THAT(log.until({"late", "late/t|back"}),
                ElementsAre(Pair("early", "early/t|back"), Pair("kept", "kept/t|back"),
                            Pair("late", "late/t|back")));
    EXPECT_EQ(capture.out.count("正在重新订阅主题: dropped/t"), 0u);
    EXPECT_EQ(capture.out.count("正在重新订阅主题: late/t"), 1u);
}

}  // namespace
