/*
 * Binds and listens in the constructor and never accepts by itself, so a client's connect
 * completes in the kernel's backlog until a caller accepts on fd() or close() ends the listening.
 */
#pragma once

// A loopback socket that listens, on a port of the kernel's choosing, for the tests of what
// probes a broker's port; closed, it leaves its port free.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "broker_address.h"

namespace test_support {

class LoopbackListener {
  public:
    explicit LoopbackListener(int family, int backlog = 4) : family_(family) {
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
            // Every family other than AF_INET is treated as IPv6.
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof(*v6);
        }
        // The zeroed address leaves the port 0, which makes bind pick a free one; getsockname then
        // writes the chosen port back into address. On failure the descriptor is closed here,
        // since a throwing constructor runs no destructor.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~LoopbackListener() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Makes a second call harmless, such as the destructor's after an explicit close(),
            // when the number may already belong to another descriptor.
            fd_ = -1;
        }
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    // Keeps its value after close(), so a test can still name the port once nobody listens there.
    int port() const { return port_; }
    BrokerAddress address(const std::string& scheme) const {
        return {scheme, family_ == AF_INET ? "127.0.0.1" : "::1", port_};
    }

  private:
    int family_;
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace test_support
