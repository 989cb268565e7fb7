// The TCP probe against real loopback sockets: a listening port answers, a closed one does not,
// whatever the URI's scheme and address form.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "loopback_listener.h"
#include "tcp_probe.h"

namespace {

using std::chrono::milliseconds;
using test_support::LoopbackListener;

TEST(TcpProbe, AListeningPortAnswersAClosedOneDoesNot) {
    LoopbackListener listener(AF_INET);
    EXPECT_TRUE(tcp_port_answers(listener.uri("ssl"), milliseconds(2000)));
    EXPECT_TRUE(tcp_port_answers(listener.uri("tcp"), milliseconds(2000)));
    const std::string uri = listener.uri("ssl");
    listener.close();
    EXPECT_FALSE(tcp_port_answers(uri, milliseconds(2000)));
}

TEST(TcpProbe, Ipv6LiteralInBrackets) {
    std::unique_ptr<LoopbackListener> listener;
    try {
        listener = std::make_unique<LoopbackListener>(AF_INET6);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_TRUE(tcp_port_answers(listener->uri("ssl"), milliseconds(2000)));
}

TEST(TcpProbe, UrisWithoutAPortOrHostAreNotProbed) {
    for (const char* uri : {"ssl://127.0.0.1", "ssl://:1883", "", "ssl://[]:1883"}) {
        EXPECT_FALSE(tcp_port_answers(uri, milliseconds(200))) << uri;
    }
}

}  // namespace
