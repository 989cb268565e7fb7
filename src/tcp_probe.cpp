/*
 * Checks that help to tell why a broker cannot be reached: whether its port accepts a connection,
 * whether anything behind the port reacts, whether this process's own connection to it is stuck,
 * and whether sockets and name lookup work at all. The first three resolve the host through
 * any_address, which runs the check on one address after another until one passes. The calls
 * block, and the patience given holds for each address, not for the whole call or the lookup.
 */
#include "tcp_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool connects(const addrinfo& address, std::chrono::milliseconds patience) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol);
    if (fd < 0) {
        return false;
    }
    // May succeed at once; otherwise EINPROGRESS means the attempt goes on and poll waits for its
    // end.
    bool ok = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, static_cast<int>(patience.count())) == 1) {
            int error = 0;
            socklen_t length = sizeof(error);
            // A socket turns writable after a failed attempt too, so only SO_ERROR tells a
            // connection from a refusal.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return ok;
}

// Connects, sends the two bytes and waits for any answer, all within `patience`.
bool reacts(const addrinfo& address, std::chrono::milliseconds patience) {
    // One deadline for both waits: of 1000 ms, a connect that takes 300 ms leaves 700 ms for the
    // answer.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Never below 0, because poll takes a negative timeout as waiting without end.
    const auto left = [deadline] {
        return static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count()));
    };
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol);
    if (fd < 0) {
        return false;
    }
    bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        connected = ::poll(&waiting, 1, left()) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    bool reacted = false;
    // An MQTT PINGREQ. The protocol wants CONNECT first, so a broker may well just close the
    // connection, which counts as a reaction here.
    const unsigned char pingreq[2] = {0xC0, 0x00};
    // MSG_NOSIGNAL turns a write to a connection already closed into an error instead of a SIGPIPE
    // that could end the process.
    if (connected && ::send(fd, pingreq, sizeof(pingreq), MSG_NOSIGNAL) == sizeof(pingreq)) {
        pollfd waiting{fd, POLLIN, 0};
        reacted = ::poll(&waiting, 1, left()) == 1;  // bytes, a close or a reset
    }
    ::close(fd);
    return reacted;
}

// The first address of `server` that `probe` accepts, tried in order.
template <typename Probe>
bool any_address(const BrokerAddress& server, Probe probe) {
    if (server.host.empty()) {
        return false;
    }
    const std::string port = std::to_string(server.port);
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted, since the broker may listen on only one of them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found) != 0) {
        return false;
    }
    bool accepted = false;
    // Stops at the first success. Three silent addresses with a patience of 500 ms take about 1.5
    // s.
    for (const addrinfo* address = found; address != nullptr && !accepted;
         address = address->ai_next) {
        accepted = probe(*address);
    }
    ::freeaddrinfo(found);
    return accepted;
}

}  // namespace

// Asks for more than tcp_port_answers: the kernel can complete a connection for a program that
// hangs, but then no reaction comes back.
bool port_responds(const BrokerAddress& server, std::chrono::milliseconds patience) {
    return any_address(server, [patience](const addrinfo& a) { return reacts(a, patience); });
}

bool tcp_port_answers(const BrokerAddress& server, std::chrono::milliseconds patience) {
    return any_address(server, [patience](const addrinfo& a) { return connects(a, patience); });
}

namespace {

// The port of a socket address, IPv4 or IPv6; 0 for another family.
std::uint16_t port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

// Only for IPv4 and IPv6 peers, as anything that is not AF_INET is compared as IPv6. The port
// check in front of it drops other socket families, whose port_of is 0.
bool same_host(const sockaddr_storage& peer, const addrinfo& address) {
    if (peer.ss_family != address.ai_family) {
        return false;
    }
    if (peer.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(address.ai_addr)->sin_addr,
                           sizeof(in_addr)) == 0;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(address.ai_addr)->sin6_addr,
                       sizeof(in6_addr)) == 0;
}

}  // namespace

// Finds the connection without being given its descriptor: it goes through the process's open
// descriptors in /proc and picks the sockets whose peer has the server's address and port.
bool own_connection_retransmitting(const BrokerAddress& server) {
    return any_address(server, [&server](const addrinfo& address) {
        DIR* fds = ::opendir("/proc/self/fd");
        if (fds == nullptr) {
            return false;
        }
        bool backing_off = false;
        while (const dirent* entry = ::readdir(fds)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            // Skips the entries "." and "..", which are not numbers, and the descriptor that this
            // listing itself uses.
            if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) {
                continue;
            }
            sockaddr_storage peer{};
            socklen_t length = sizeof(peer);
            // Fails for files, pipes and sockets without a peer, which are passed over.
            if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) !=
                    0 ||
                port_of(peer) != server.port || !same_host(peer, address)) {
                continue;
            }
            tcp_info info{};
            socklen_t info_length = sizeof(info);
            // The kernel raises tcpi_backoff when a retransmission timer runs out unanswered, and
            // sets it back once the peer acknowledges. Above 0, sent data is going unanswered
            // although the connection still looks open.
            if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &info_length) ==
                    0 &&
                info.tcpi_backoff > 0) {
                backing_off = true;
                break;
            }
        }
        ::closedir(fds);
        return backing_off;
    });
}

// Returns the reason as text, or an empty string when nothing stands in the way. Sockets are tried
// before the lookup, because a lack of descriptors would also make the resolver fail and look like
// a wrong host name.
std::string connection_setup_failure(const BrokerAddress& server) {
    // An attempt needs two descriptors at once: the resolver's and the connection's.
    int probes[2] = {-1, -1};
    std::string failure;
    // Both stay open until the loop is over; closing the first before opening the second would
    // only prove that one is free.
    for (int& probe : probes) {
        probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            failure = std::string("无法创建套接字：") + std::strerror(errno);
            break;
        }
    }
    for (const int probe : probes) {
        if (probe >= 0) {
            ::close(probe);
        }
    }
    if (!failure.empty()) {
        return failure;
    }
    if (server.host.empty()) {
        return "";
    }
    const std::string port = std::to_string(server.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        // For EAI_SYSTEM the real reason is in errno, and gai_strerror would only say that there
        // was a system error.
        const std::string reason =
            resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved);
        return "无法解析主机名 \"" + server.host + "\"：" + reason;
    }
    ::freeaddrinfo(found);
    return "";
}
