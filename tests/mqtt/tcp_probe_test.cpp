// The TCP probe against real loopback sockets: a listening port answers, a closed one does not,
// whatever the scheme and the address family.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tcp_probe.h"

namespace {

using std::chrono::milliseconds;

// A loopback socket that listens (or, closed, leaves its port free) on a port of the kernel's
// choosing.
class Listener {
  public:
    explicit Listener(int family) : family_(family) {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(*v4);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof(*v6);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    BrokerAddress address(const std::string& scheme) const {
        return {scheme, family_ == AF_INET ? "127.0.0.1" : "::1", port_};
    }

  private:
    int family_;
    int fd_ = -1;
    int port_ = 0;
};

TEST(TcpProbe, AListeningPortAnswersAClosedOneDoesNot) {
    Listener listener(AF_INET);
    EXPECT_TRUE(tcp_port_answers(listener.address("ssl"), milliseconds(2000)));
    EXPECT_TRUE(tcp_port_answers(listener.address("tcp"), milliseconds(2000)));
    const BrokerAddress closed = listener.address("ssl");
    listener.close();
    EXPECT_FALSE(tcp_port_answers(closed, milliseconds(2000)));
}

TEST(TcpProbe, Ipv6Literal) {
    std::unique_ptr<Listener> listener;
    try {
        listener = std::make_unique<Listener>(AF_INET6);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_TRUE(tcp_port_answers(listener->address("ssl"), milliseconds(2000)));
}

TEST(TcpProbe, AnAddressWithoutAHostIsNotProbed) {
    EXPECT_FALSE(tcp_port_answers(BrokerAddress{"ssl", "", 1883}, milliseconds(200)));
    EXPECT_EQ(connection_setup_failure(BrokerAddress{"ssl", "", 1883}), "");
}

}  // namespace
