// What a failed connection attempt is said to mean, from the library's return code, and the
// whole text of its line, with the broker's port probed on real loopback sockets.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect_failure.h"
#include "loopback_listener.h"

namespace {

TEST(ConnectFailureReason, NamesTheRefusal) {
    struct Case {
        int return_code;
        bool tls;
        bool port_answers;
        const char* expected;
    };
    const char kAway[] = "未建立连接：代理未运行、拒绝连接或不可达";
    const std::vector<Case> cases = {
        {5, false, true, "登录被拒绝：未获授权（用户名或密码错误）"},
        {5, true, true, "登录被拒绝：未获授权（用户名或密码错误）"},
        {4, false, true, "登录被拒绝：用户名或密码错误"},
        {2, false, true, "代理拒绝了客户端标识"},
        {1, false, true, "代理拒绝了协议版本"},
        {3, false, true, "代理暂不提供服务"},
        {-1, false, false, kAway},
        {-1, false, true, "已建立 TCP 连接，但代理没有应答 CONNECT"},
        {-1, true, false, kAway},
        {-1, true, true,
         "TLS 握手失败：代理的证书未通过验证（不是 GATEWAY_BROKER_CA_FILE 的 CA "
         "所签、已过期或未列出"
         "所连接的主机名），或代理要求客户端证书"},
        {-3, false, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connect_failure_reason(c.return_code, c.tls, c.port_answers), c.expected)
            << c.return_code << " tls " << c.tls << " answers " << c.port_answers;
    }
}

TEST(ConnectFailureText, TheLibrarysWordsThenTheirMeaning) {
    test_support::LoopbackListener listening(AF_INET);
    test_support::LoopbackListener closed(AF_INET);
    const BrokerAddress closed_address = closed.address("ssl");
    closed.close();
    const std::string kAway = "（未建立连接：代理未运行、拒绝连接或不可达）";
    const std::string kHandshake =
        "（TLS 握手失败：代理的证书未通过验证（不是 GATEWAY_BROKER_CA_FILE 的 CA "
        "所签、已过期或未列出"
        "所连接的主机名），或代理要求客户端证书）";
    const std::string kConnectFailure = "MQTT error [-1]: TCP/TLS connect failure";
    const std::string long_text(400, 'x');
    struct Case {
        int return_code;
        std::string library_text;
        BrokerAddress server;
        bool tls;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // TLS: a port that takes a plain TCP connection refused the handshake.
        {-1, kConnectFailure, listening.address("ssl"), true, kConnectFailure + kHandshake},
        {-1, kConnectFailure, closed_address, true, kConnectFailure + kAway},
        // Without TLS: a port that takes the TCP connection but never answers the CONNECT.
        {-1, kConnectFailure, listening.address("tcp"), false,
         kConnectFailure + "（已建立 TCP 连接，但代理没有应答 CONNECT）"},
        {-1, kConnectFailure, closed.address("tcp"), false, kConnectFailure + kAway},
        {5, "MQTT error [5]: Not authorized", listening.address("tcp"), false,
         "MQTT error [5]: Not authorized（登录被拒绝：未获授权（用户名或密码错误））"},
        {4, "MQTT error [4]", listening.address("ssl"), true,
         "MQTT error [4]（登录被拒绝：用户名或密码错误）"},
        // Nothing to add: the library's words alone, cut for the log.
        {-3, "MQTT error [-3]: Disconnected", listening.address("tcp"), false,
         "MQTT error [-3]: Disconnected"},
        {-3, long_text, listening.address("tcp"), false,
         std::string(300, 'x') + "…（共 400 字节）"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connect_failure_text(c.return_code, c.library_text, c.server, c.tls), c.expected)
            << c.return_code << " " << c.server.uri() << " tls " << c.tls;
    }
}

TEST(ConnectFailureCodes, TheRefusalBehindAnAttemptAndAnOverloadedBroker) {
    struct Case {
        int version;
        int reason_code;
        int return_code;
        int refusal;   // connack_refusal_code
        int overload;  // overload_refusal_code
    };
    const Case cases[] = {
        {5, 0x87, 0, 0x87, 0},     // Not authorized, as the reason code
        {5, 0, 0x89, 0x89, 0x89},  // Server busy, as the return code
        {5, 0x9F, 0, 0x9F, 0x9F},  // Connection rate exceeded
        {5, 0, -1, 0, 0},          // no CONNACK at all
        {4, 0x87, 5, 0, 0},        // 3.1.1 has return codes only
        {4, 0, 3, 0, 0x88},        // 3.1.1's Server unavailable
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connack_refusal_code(c.version, c.reason_code, c.return_code), c.refusal)
            << c.version << " " << c.reason_code << " " << c.return_code;
        EXPECT_EQ(overload_refusal_code(c.version, c.reason_code, c.return_code), c.overload)
            << c.version << " " << c.reason_code << " " << c.return_code;
    }
    // A refusal in the words of the 3.1.1 refusal that means the same, then by its code.
    const std::string text =
        connect_failure_text(0, 0x87, "MQTT error [135]", BrokerAddress{}, 5, std::nullopt);
    EXPECT_EQ(text.rfind("MQTT error [135]（", 0), 0U) << text;
    EXPECT_NE(text.find("0x87"), std::string::npos) << text;
}

}  // namespace
