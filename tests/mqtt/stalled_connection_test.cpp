// A connection stalled on its own while the broker runs, as after a network cut that healed
// while its packets backed off: a relay holds back the watch's question (an UNSUBSCRIBE), while
// a fresh connection reaches the broker. The gateway notices from the fresh connection's answer
// and makes the connection again at once, instead of at the end of the watch's patience (20 s
// here). A stopped broker answers no fresh connection either (e2e.test_commands keeps its
// words).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

TEST(StalledConnection, AQuestionUnansweredWhileAFreshConnectionIsAnsweredEndsTheConnection) {
    OutputCapture capture;
    MosquittoBroker broker;
    MqttRelay relay(broker.port());
    TestPeer peer(broker.uri());
    MqttController controller(relay.uri(), unique_client_id("gw"));
    controller.setProbeTiming(std::chrono::seconds(1), std::chrono::seconds(20));
    ASSERT_TRUE(controller.connect("", "", true));
    relay.drop_client_packets(MqttRelay::kUnsubscribe);

    ASSERT_TRUE(capture.err.wait_for_text("这一连接停滞：代理在 ", std::chrono::seconds(10)))
        << capture.err.text();
    relay.pass_client_packets(MqttRelay::kUnsubscribe);
    EXPECT_TRUE(eventually([&] { return controller.isConnected(); }));
    EXPECT_EQ(capture.err.count("没有应答（连接已挂起）"), 0u) << capture.err.text();
    EXPECT_EQ(capture.err.text().find("同一客户端标识"), std::string::npos);
    controller.disconnect();
}

}  // namespace
