// The MQTT client's own lines, byte for byte, from the units that decide them: the takeover,
// the overload, the delivery probe, the broker's packet limit and the fallback to 3.1.1.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker_limits.h"
#include "delivery_probe.h"
#include "protocol_version.h"
#include "takeover_rule.h"

namespace {

using std::chrono::milliseconds;

// Each builder is a plain function of its arguments, so no client or broker is needed. The
// comparison covers the whole text, so any change in wording, spacing or punctuation has to be
// made here as well.
TEST(MqttLines, TheirBytes) {
    // Filled in by hand, so no limit check and no counting runs here. The 300 bytes and the 2
    // dropped messages must both reappear in the two too_large_line cases, next to the limit of
    // 256 passed separately.
    BrokerLimits::Verdict too_large;
    too_large.fits = false;
    too_large.bytes = 300;
    too_large.say = true;
    too_large.dropped = 2;
    struct Case {
        std::string line;
        std::string expected;
    };
    // Waits are given in milliseconds and printed in whole seconds, rounded to the nearest: 29500
    // reads as 30, 22499 as 22. With code 0 the failed reconnect line ends after the cause, and
    // its wait of 0 is not printed; with 0x9F the named code and 31 seconds follow. Neighbouring
    // literals join with nothing between them, so a space at a break must stand inside the quotes.
    const std::vector<Case> cases = {
        {takeover_line(true, "gw-1"),
         "警告：MQTT 代理以 0x8E Session taken over 断开了连接：另一个客户端使用了同一客户端标识 "
         "\"gw-1\"（每个网关应有自己的 GATEWAY_MQTT_CLIENT_ID）；重新连接的间隔延长到约 30 秒。"},
        {takeover_line(false, "gw-1"),
         "警告：与 MQTT 代理的连接已连续 3 次在建立后 10 秒内断开：很可能另一个客户端使用了同一"
         "客户端标识 \"gw-1\"（每个网关应有自己的 GATEWAY_MQTT_CLIENT_ID），或代理不接受本网关的"
         "会话；重新连接的间隔延长到约 30 秒。"},
        {busy_disconnect_line(0x97, milliseconds(29500)),
         "警告：代理表示过载（0x97 Quota exceeded），约 30 秒后再重新连接。"},
        {busy_disconnect_line(0x97, milliseconds(22499)),
         "警告：代理表示过载（0x97 Quota exceeded），约 22 秒后再重新连接。"},
        {reconnect_failed_line("a；b", 0, milliseconds(0)), "错误：重新连接失败 - a；b"},
        {reconnect_failed_line("a", 0x9F, milliseconds(31000)),
         "错误：重新连接失败 - a；代理表示过载（0x9F Connection rate exceeded），约 31 秒后再试。"},
        {probe_twin_line("p/1"),
         "警告：在探测主题 \"p/1\" 上收到另一个网关的探测消息：两个网关使用了同一设备标识（每个"
         "网关应有自己的设备标识，它们的命令和位置主题也相同）。"},
        {probe_refused_line("tcp://b:1883", "p/1"),
         "警告：MQTT 代理 tcp://b:1883 从未把网关的探测消息（主题 \"p/1\"）投递回来，很可能代理的"
         "访问规则不允许发布或订阅它；此后不再在这一代理上探测投递（请在访问规则中允许该主题）。"},
        {probe_renew_line(15),
         "警告：代理仍在应答，但 15 秒内没有把网关自己的探测消息投递回来（也没有别的消息），重新"
         "订阅全部主题。"},
        {probe_reconnect_line(),
         "错误：重新订阅后代理仍没有投递网关自己的探测消息，断开并重新连接。"},
        {too_large_line("t", too_large, 256, false),
         "错误：主题 \"t\" 上的消息有 300 字节，超过代理的最大报文长度 256 字节，未发送（2 条消息"
         "因此未发送，此类消息每 10 秒报告一次）。"},
        {too_large_line("r", too_large, 256, true),
         "错误：响应主题 \"r\" 上的应答有 300 字节，超过代理的最大报文长度 256 字节，未发送，只在"
         "位置主题上应答（2 条消息因此未发送，此类消息每 10 秒报告一次）。"},
        {held_buffer_cause(2097152),
         "MQTT 3.1.1 下丢弃的 2097152 字节消息仍占着 MQTT 库的读缓冲区，换用新的客户端重新连接以"
         "归还这些内存"},
        {refused_five_line("tcp://b:1883", "x"),
         "警告：MQTT 代理 tcp://b:1883 不接受 MQTT 5（x），立即改用 MQTT 3.1.1 连接；对这一代理约 "
         "10 分钟内不再尝试 MQTT 5（其他代理不受影响），之后再试。"},
        {closed_on_five_line("tcp://b:1883", "y"),
         "警告：MQTT 代理 tcp://b:1883 收到 MQTT 5 的 CONNECT 后未作应答即关闭连接（y），以 MQTT "
         "3.1.1 连接成功；对这一代理约 10 分钟内不再尝试 MQTT 5（其他代理不受影响），之后再试。"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every line that differs,
    // each printed beside its expected text.
    for (const auto& c : cases) {
        EXPECT_EQ(c.line, c.expected);
    }
}

}  // namespace
