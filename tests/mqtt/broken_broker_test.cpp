// Brokers broken in the ways a field finds them, each played by a raw server of the test's own:
// a malformed packet after CONNACK, a CONNECT never answered, SUBACKs that never match. Each is
// named in its line for what it is, and none counts toward a second client with the same
// identifier.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mqtt_controller.h"
#include "output_capture.h"
#include "raw_mqtt_server.h"

namespace {

using test_support::OutputCapture;
using test_support::RawMqttServer;
using Fault = RawMqttServer::Fault;

struct BrokenCase {
    const char* name;
    Fault fault;
    std::string line;  // the start of the line each connection ends with
    std::size_t times;
};

class BrokenBroker : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenBroker, IsNamedForWhatItIs) {
    const BrokenCase& c = GetParam();
    OutputCapture capture;
    RawMqttServer server(c.fault);
    MqttController controller(server.uri(), "gw-broken");
    controller.setProtocolVersion(MqttVersionChoice::v3_1_1);  // the raw server's only version
    controller.setConnectTimeout(std::chrono::seconds(1));
    // The malformed packet may come before the first attempt is through: it is retried then.
    controller.connect("", "", true);
    controller.subscribe("ser2dev/gw-broken", 0, [](const std::string&, const std::string&) {});
    EXPECT_TRUE(capture.err.wait_until([&](const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const auto& line : lines) {
            n += line.rfind(c.line, 0) == 0 ? 1 : 0;
        }
        return n >= c.times;
    })) << capture.err.text();
    EXPECT_EQ(capture.err.text().find("很可能另一个客户端"), std::string::npos)
        << capture.err.text();
    EXPECT_EQ(capture.err.text().find("对端关闭了连接或网络中断"), std::string::npos)
        << capture.err.text();
    controller.disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenBroker,
    ::testing::Values(
        BrokenCase{"MalformedPacket", Fault::malformed_after_connack,
                   "错误：连接已丢失。原因: 代理发送了不合规的数据包（Bad MQTT packet, type "
                   "3），MQTT 库断开了连接",
                   4},
        BrokenCase{"MismatchedSuback", Fault::mismatched_suback,
                   "错误：连接已丢失。原因: 代理在 1 秒内没有应答主题 \"ser2dev/gw-broken\" "
                   "的订阅（没有 SUBACK，或 SUBACK 与请求不符）",
                   4}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// An overloaded broker is waited for, 15 to 45 s, the pause named in the line: coming back
// within a second would only add to its load.
TEST(BrokenBroker, AnOverloadedBrokerGetsAPauseOfItsOwn) {
    OutputCapture capture;
    RawMqttServer server(Fault::unavailable_after_first);
    MqttController controller(server.uri(), "gw-busy");
    controller.setProtocolVersion(MqttVersionChoice::v3_1_1);
    controller.setConnectTimeout(std::chrono::seconds(1));
    ASSERT_TRUE(controller.connect("", "", true));
    controller.subscribe("ser2dev/gw-busy", 0, [](const std::string&, const std::string&) {});
    const std::string prefix = "错误：重新连接失败 - ";
    const std::string busy = "；代理表示过载（0x88 Server unavailable），约 ";
    std::string line;
    EXPECT_TRUE(capture.err.wait_until([&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
            if (l.rfind(prefix, 0) == 0) {
                line = l;
                return true;
            }
        }
        return false;
    })) << capture.err.text();
    const std::size_t at = line.find(busy);
    ASSERT_NE(at, std::string::npos) << line;
    const int seconds = std::stoi(line.substr(at + busy.size()));
    EXPECT_GE(seconds, 15) << line;
    EXPECT_LE(seconds, 45) << line;
    EXPECT_TRUE(line.ends_with(" 秒后再试。")) << line;
    controller.disconnect();
}

TEST(BrokenBroker, ACONNECTNeverAnsweredIsNamedSo) {
    OutputCapture capture;
    RawMqttServer server(Fault::silent_connack);
    MqttController controller(server.uri(), "gw-silent");
    controller.setProtocolVersion(MqttVersionChoice::v3_1_1);
    controller.setConnectTimeout(std::chrono::seconds(1));
    EXPECT_FALSE(controller.connect("", "", false));
    EXPECT_TRUE(capture.err.wait_for_text("（已建立 TCP 连接，但代理没有应答 CONNECT）"))
        << capture.err.text();
    EXPECT_GE(server.connections(), 1);
}

}  // namespace
