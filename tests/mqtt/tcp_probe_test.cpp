// The TCP probe against real loopback sockets: a listening port answers, a closed one does not,
// whatever the scheme and the address family.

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
    EXPECT_TRUE(tcp_port_answers(listener.address("ssl"), milliseconds(2000)));
    EXPECT_TRUE(tcp_port_answers(listener.address("tcp"), milliseconds(2000)));
    // Copied while the listener is still open, so the last probe goes to the port that answered
    // just before, and only the close separates the two results.
    const BrokerAddress closed = listener.address("ssl");
    listener.close();
    EXPECT_FALSE(tcp_port_answers(closed, milliseconds(2000)));
}

TEST(TcpProbe, Ipv6Literal) {
    // Held by pointer so that construction can sit inside the try block while the listener
    // outlives it; a throw there skips the test instead of failing it.
    std::unique_ptr<LoopbackListener> listener;
    try {
        listener = std::make_unique<LoopbackListener>(AF_INET6);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_TRUE(tcp_port_answers(listener->address("ssl"), milliseconds(2000)));
}

TEST(TcpProbe, AnAddressWithoutAHostIsNotProbed) {
    // Scheme and port are filled in, so the missing host alone decides the result.
    EXPECT_FALSE(tcp_port_answers(BrokerAddress{"ssl", "", 1883}, milliseconds(200)));
    EXPECT_EQ(connection_setup_failure(BrokerAddress{"ssl", "", 1883}), "");
}

}  // namespace
