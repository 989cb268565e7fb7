#pragma once

// The load's sending side: an MQTT 3.1.1 client of its own that only publishes at QoS 0,
// writing many messages in one write. The library's client writes one message per call from
// its single sending thread and stays under 30,000 messages per second on loopback; the floods
// need more than that, and their rate must be the broker's and the gateway's, not the sender's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

class RawPublisher {
  public:
    RawPublisher(int port, const std::string& client_id) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error(std::string("cannot connect to the broker: ") +
                                     std::strerror(errno));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // CONNECT: protocol "MQTT" level 4, clean session, no keep-alive (nothing to ping).
        std::string body;
        append_string(body, "MQTT");
        body += '\x04';
        body += '\x02';
        body += std::string("\0\0", 2);
        append_string(body, client_id);
        append_packet('\x10', body);
        flush();
        unsigned char connack[4];
        std::size_t got = 0;
        while (got < sizeof connack) {
            const ssize_t n = ::read(fd_, connack + got, sizeof connack - got);
            if (n <= 0) {
                throw std::runtime_error("the broker closed the connection before CONNACK");
            }
            got += static_cast<std::size_t>(n);
        }
        if (connack[0] != 0x20 || connack[3] != 0) {
            throw std::runtime_error("the broker refused the connection");
        }
    }

    ~RawPublisher() {
        try {
            flush();
            buffer_ = std::string("\xE0\x00", 2);  // DISCONNECT
            flush();
        } catch (const std::exception&) {
        }
        ::close(fd_);
    }

    RawPublisher(const RawPublisher&) = delete;
    RawPublisher& operator=(const RawPublisher&) = delete;

    // Buffered: goes out with the next flush, or once the buffer holds a lot.
    void publish(const std::string& topic, const std::string& payload) {
        std::string head;
        append_string(head, topic);
        append_packet('\x30', head, payload.size());
        if (payload.size() >= kFlushBytes) {
            flush();  // a large one is written from where it is, not copied
            write_all(payload.data(), payload.size());
            return;
        }
        buffer_ += payload;
        if (buffer_.size() >= kFlushBytes) {
            flush();
        }
    }

    // Writes everything buffered (blocking while the broker reads).
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

  private:
    static constexpr std::size_t kFlushBytes = std::size_t{64} * 1024;

    static void append_string(std::string& out, const std::string& text) {
        out += static_cast<char>(text.size() >> 8);
        out += static_cast<char>(text.size() & 0xFF);
        out += text;
    }

    // The fixed header and `body`; `more` bytes of the packet follow separately.
    void append_packet(char type, const std::string& body, std::size_t more = 0) {
        buffer_ += type;
        std::size_t length = body.size() + more;
        do {
            char byte = static_cast<char>(length % 128);
            length /= 128;
            if (length > 0) {
                byte = static_cast<char>(byte | 0x80);
            }
            buffer_ += byte;
        } while (length > 0);
        buffer_ += body;
    }

    void write_all(const char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::runtime_error(std::string("write to the broker failed: ") +
                                         std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace bench
