// Topics the broker refuses: the topic check against what a real mosquitto does, a filter the
// broker refuses with a SUBACK failure, and a disconnect from a broker that stopped answering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mqtt/async_client.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "command_rules.h"
#include "mosquitto_broker.h"
#include "mqtt_controller.h"
#include "output_capture.h"
#include "test_peer.h"

namespace {

using command_rules::check_topic;
using command_rules::quoted_for_log;
using command_rules::TopicProblem;
using mqtt_test::MosquittoBroker;
using mqtt_test::OutputCapture;
using mqtt_test::unique_client_id;
using ::testing::HasSubstr;
using ::testing::StartsWith;

enum class Verdict { accepted, refused };

// Subscribes the filter with a client of its own: accepted when the broker grants it, refused
// when the broker (or the library, before sending) turns it down or drops the connection.
Verdict broker_verdict(const MosquittoBroker& broker, const std::string& filter) {
    mqtt::async_client client(broker.uri(), unique_client_id("probe"),
                              static_cast<mqtt::iclient_persistence*>(nullptr));
    mqtt::connect_options options;
    options.set_clean_session(true);
    client.connect(options)->wait();
    Verdict verdict = Verdict::refused;
    try {
        auto token = client.subscribe(filter, 0);
        if (token->wait_for(std::chrono::seconds(10))) {
            const auto codes = token->get_subscribe_response().get_reason_codes();
            verdict = !codes.empty() && static_cast<int>(codes[0]) < 0x80 ? Verdict::accepted
                                                                          : Verdict::refused;
        }
    } catch (const mqtt::exception&) {
        verdict = Verdict::refused;
    }
    if (verdict == Verdict::accepted) {
        client.disconnect()->wait();
    }
    return verdict;
}

std::string app(const std::string& dev_id) {
    return "app2dev/" + dev_id;
}

TEST(TopicCheckAgainstTheBroker, WhatTheBrokerRefusesTheCheckRefusesToo) {
    MosquittoBroker broker;
    const std::vector<std::string> topics = {
        app("A"),
        app("设备-7"),
        app("\u00a0"),
        app("\ufdcf"),
        app("\ufdf0"),
        app("\ufffd"),
        app("\U0010FFFD"),
        app("+"),
        app("#"),
        app(std::string(65527, 'x')),
        app(std::string(65528, 'x')),
        app("\x01"),
        app("\t"),
        app("\n"),
        app("\x1f"),
        app("\x7f"),
        app("\u0080"),
        app("\u0085"),
        app("\u009f"),
        app("\ufdd0"),
        app("\ufdef"),
        app("\ufffe"),
        app("\uffff"),
        app("\U0001FFFF"),
        app("\U0010FFFF"),
        app("\xff"),
        app("\xc3("),
        app("\xc0\xaf"),
        app("\xed\xa0\x80"),
        app("\xf4\x90\x80\x80"),
    };
    // One probe client per topic, all at once: a refusal costs the probe its connection, which
    // takes a while to be noticed.
    std::vector<std::future<Verdict>> verdicts;
    for (const auto& topic : topics) {
        verdicts.push_back(std::async(std::launch::async,
                                      [&broker, topic] { return broker_verdict(broker, topic); }));
    }
    for (std::size_t k = 0; k < topics.size(); ++k) {
        const std::string& topic = topics[k];
        const TopicProblem problem = check_topic(topic);
        const Verdict verdict = verdicts[k].get();
        const std::string shown = quoted_for_log(topic, 40);
        std::cout << shown << ": check " << command_rules::describe(problem) << ", broker "
                  << (verdict == Verdict::accepted ? "accepts" : "refuses") << "\n";
        if (problem == TopicProblem::none) {
            EXPECT_EQ(verdict, Verdict::accepted) << shown;
        }
        if (verdict == Verdict::refused) {
            EXPECT_NE(problem, TopicProblem::none) << shown;
        }
    }
}

class RefusedSubscription : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(controller_.connect("", "", false));
        capture_.out.wait_for_line("连接成功！");
    }

    OutputCapture capture_;
    MosquittoBroker broker_{{}, {"ok/#"}};
    const std::string id_ = unique_client_id("gw");
    MqttController controller_{broker_.uri(), id_};
};

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
    for (const auto& line : lines) {
        if (line.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(RefusedSubscription, LeavesTheRegistryAndIsNotRenewed) {
    const std::string refused = "错误：代理拒绝了主题 \"no/x\" 的订阅";
    controller_.subscribe("no/x", 0, [](const std::string&, const std::string&) {});
    ASSERT_TRUE(capture_.err.wait_until(
        [&](const auto& lines) { return has_line_starting(lines, refused); }));
    controller_.subscribe("ok/x", 0, [](const std::string&, const std::string&) {});
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/x"));

    controller_.resubscribeAll(0);
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/x", 2));
    EXPECT_EQ(capture_.out.count("正在重新订阅主题: ok/x"), 1u);
    EXPECT_EQ(capture_.out.count("正在重新订阅主题: no/x"), 0u);
    EXPECT_TRUE(controller_.isConnected());
    std::size_t refusals = 0;
    for (const auto& line : capture_.err.lines()) {
        refusals += line.rfind(refused, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(refusals, 1u);
}

TEST_F(RefusedSubscription, OneRefusedFilterOfAListLeavesTheOthers) {
    controller_.subscribe(std::vector<std::string>{"ok/a", "no/b", "ok/c"}, 0,
                          [](const std::string&, const std::string&) {});
    ASSERT_TRUE(capture_.err.wait_until([](const auto& lines) {
        return has_line_starting(lines, "错误：代理拒绝了主题 \"no/b\" 的订阅");
    }));
    controller_.resubscribeAll(0);
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/c", 2));
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/a", 2));
    EXPECT_EQ(capture_.out.count("正在重新订阅主题: no/b"), 0u);
    EXPECT_FALSE(has_line_starting(capture_.err.lines(), "错误：代理拒绝了主题 \"ok/"));
}

TEST(BoundedDisconnect, EndsAlsoWhenTheBrokerStoppedAnswering) {
    OutputCapture capture;
    MosquittoBroker broker;
    MqttController controller(broker.uri(), unique_client_id("gw"));
    ASSERT_TRUE(controller.connect("", "", true));
    capture.out.wait_for_line("连接成功！");
    broker.pause();
    controller.disconnect();  // returns: the test would time out otherwise
    broker.resume();
    EXPECT_FALSE(controller.isConnected());
    EXPECT_EQ(capture.out.count("正在断开与 MQTT 代理的连接..."), 1u);
}

}  // namespace
