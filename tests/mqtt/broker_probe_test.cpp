// The probe of a broker that stopped answering: its question (an UNSUBSCRIBE) is held back on
// the way by a relay, so the broker never answers it. Silent otherwise, the broker counts as
// frozen and the connection is dropped with its line; still delivering messages, it is busy
// and the connection stays.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
