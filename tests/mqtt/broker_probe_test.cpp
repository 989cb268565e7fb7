// The probe of a broker that stopped answering: its question (an UNSUBSCRIBE) is held back on
// the way by a relay, so the broker never answers it. Silent otherwise, the broker counts as
// frozen and the connection is dropped with its line; still delivering messages, it is busy
// and the connection stays.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "mqtt_controller.h"
#include "mqtt_relay.h"
#include "output_capture.h"
#include "test_peer.h"

namespace {

using test_support::eventually;
using test_support::MosquittoBroker;
using test_support::MqttRelay;
using test_support::OutputCapture;
using test_support::TestPeer;
using test_support::unique_client_id;

const char kFrozenLine[] = "错误：连接已丢失。原因: 代理在 1 秒内没有应答（连接已挂起）";

struct ProbeCase {
    const char* name;
    bool broker_delivers;  // a message every 100 ms on a subscribed topic meanwhile
    bool connection_stays;
};

class BrokerProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(BrokerProbe, UnansweredProbe) {
    const ProbeCase& c = GetParam();
    OutputCapture capture;
    MosquittoBroker broker;
    MqttRelay relay(broker.port());
    // Connected first: the library's threads take in a connection made beside a running one
    // only after a while.
    TestPeer peer(broker.uri());
    const std::string id = unique_client_id("gw");
    const std::string topic = "probe/" + id;
    MqttController controller(relay.uri(), id);
    controller.setProbeTiming(std::chrono::seconds(1), std::chrono::seconds(1));
    ASSERT_TRUE(controller.connect("", "", false));
    std::atomic<int> received{0};
    controller.subscribe(topic, 0, [&](const std::string&, const std::string&) { ++received; });
    ASSERT_TRUE(eventually([&] { return controller.isGranted(topic); }));
    relay.drop_client_packets(MqttRelay::kUnsubscribe);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end) {
        if (c.broker_delivers) {
            peer.publish(topic, "{}");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    EXPECT_GE(relay.dropped(), 1) << "the probe never asked";
    EXPECT_EQ(controller.isConnected(), c.connection_stays);
    EXPECT_EQ(capture.err.count(kFrozenLine), c.connection_stays ? 0u : 1u);
    if (c.broker_delivers) {
        EXPECT_GT(received.load(), 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerProbe,
                         ::testing::Values(ProbeCase{"SilentBrokerIsFrozen", false, false},
                                           ProbeCase{"DeliveringBrokerIsBusy", true, true}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.name);
                         });

// A broker that answers every request but delivers nothing any more (its subscriptions lost):
// the gateway's own message does not come back, so the subscriptions are renewed, and since
// that does not help here, the connection is made again, after which it is served again.
TEST(DeliveryProbe, ABrokerThatNoLongerDeliversIsRenewedThenReconnectedAndServesAgain) {
    OutputCapture capture;
    MosquittoBroker broker;
    MqttRelay relay(broker.port());
    TestPeer peer(broker.uri());
    const std::string id = unique_client_id("gw");
    const std::string topic = "app/" + id;
    MqttController controller(relay.uri(), id);
    controller.setProbeTiming(std::chrono::seconds(1), std::chrono::seconds(1));
    ASSERT_TRUE(controller.connect("", "", true));
    std::atomic<int> received{0};
    controller.subscribe(topic, 0, [&](const std::string&, const std::string&) { ++received; });
    for (int k = 0; k < 8; ++k) {  // more subscriptions, in no order of their own
        controller.subscribe(topic + "/" + std::to_string(k), 0,
                             [](const std::string&, const std::string&) {});
    }
    const std::string probe = "positioning/" + id + "/probe";
    controller.startDeliveryProbe(probe);
    ASSERT_TRUE(
        eventually([&] { return controller.isGranted(topic) && controller.isGranted(probe); }));
    // A few probes come back: nothing is said.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(capture.err.text(), "");

    relay.drop_broker_publishes();
    EXPECT_TRUE(
        capture.err.wait_for_text("警告：代理仍在应答，但 1 秒内没有把网关自己的探测消息投递回来"));
    EXPECT_TRUE(capture.err.wait_for_line(
        "错误：重新订阅后代理仍没有投递网关自己的探测消息，断开并重新连接。"));
    EXPECT_TRUE(capture.err.wait_for_text("代理不再向网关投递消息（重新订阅无效）"));
    EXPECT_GT(relay.dropped_publishes(), 0);

    const int before = received.load();
    EXPECT_TRUE(eventually([&] {
        peer.publish(topic, "{}");
        return received.load() > before;
    })) << "served again after the reconnection";
    EXPECT_EQ(capture.err.count("错误：连接已丢失。原因: 代理在 1 秒内没有应答（连接已挂起）"), 0u);
    // Renewed, the probe's topic goes first: a broker that drops the subscriptions being made
    // mostly drops the earliest, so the probe's is among those it drops.
    const std::string renewing = "正在重新订阅主题: ";
    std::vector<std::string> renewed;  // other threads' lines come in between
    std::istringstream out(capture.out.text());
    for (std::string line; std::getline(out, line);) {
        if (line.rfind(renewing, 0) == 0) {
            renewed.push_back(line.substr(renewing.size()));
        }
    }
    const std::size_t topics = 10;  // each renewal asks for all of them
    ASSERT_GE(renewed.size(), 2 * topics) << capture.out.text();  // renewed, then reconnected
    for (std::size_t k = 0; k < renewed.size(); k += topics) {
        EXPECT_EQ(renewed[k], probe) << capture.out.text();
    }
}

// A broker that never answers a subscription (no SUBACK, or none that matches): each connection
// is dropped with its line once the connect time-out has passed, without counting toward a
// second client with the same identifier, and a broker that answers again is served.
TEST(SubscriptionAnswer, OneNeverAnsweredEndsTheConnectionAndTheNextOneServes) {
    OutputCapture capture;
    MosquittoBroker broker;
    MqttRelay relay(broker.port());
    TestPeer peer(broker.uri());
    const std::string id = unique_client_id("gw");
    const std::string topic = "app/" + id;
    relay.drop_client_packets(MqttRelay::kSubscribe);
    MqttController controller(relay.uri(), id);
    controller.setConnectTimeout(std::chrono::seconds(1));
    ASSERT_TRUE(controller.connect("", "", true));
    std::atomic<int> received{0};
    controller.subscribe(topic, 0, [&](const std::string&, const std::string&) { ++received; });
    const std::string lost = "错误：连接已丢失。原因: 代理在 1 秒内没有应答主题 \"" + topic +
                             "\" 的订阅（没有 SUBACK，或 SUBACK 与请求不符）";
    EXPECT_TRUE(capture.err.wait_for_line(lost, 4));
    EXPECT_EQ(capture.err.text().find("很可能另一个客户端"), std::string::npos)
        << capture.err.text();

    relay.pass_client_packets(MqttRelay::kSubscribe);
    ASSERT_TRUE(eventually([&] { return controller.isGranted(topic); }));
    const int before = received.load();
    EXPECT_TRUE(eventually([&] {
        peer.publish(topic, "{}");
        return received.load() > before;
    }));
}

}  // namespace
