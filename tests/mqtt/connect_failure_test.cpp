// What a failed connection attempt is said to mean, from the library's return code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt_controller.h"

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
        {-1, false, true, kAway},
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

}  // namespace
