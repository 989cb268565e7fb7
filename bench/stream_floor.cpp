// The floor under the position stream's figures: the least a program can do for the same job.
// One thread selects on the pseudo-terminal and the broker socket; each 19-byte report frame
// read (CRC checked) is published at once through libmosquitto as the same retained message
// the gateway sends, on the same topic; no rate bound, no coalescing.
//
// Usage: stream_floor SERIAL_PATH BROKER_PORT TOPIC_PREFIX [publish|read]
//   read: the frames are read and checked, nothing is published (the cost of the line alone).
// Ends at SIGINT or SIGTERM, and prints the frames and messages it counted.
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_protocol.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

constexpr std::size_t kFrameLength = 19;

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: stream_floor SERIAL_PATH BROKER_PORT TOPIC_PREFIX [publish|read]\n");
        return 2;
    }
    const bool publish = argc < 5 || std::string(argv[4]) != "read";
    std::signal(SIGINT, [](int) { stop_requested = 1; });
    std::signal(SIGTERM, [](int) { stop_requested = 1; });

    const int serial = ::open(argv[1], O_RDWR | O_NOCTTY);
    if (serial < 0) {
        std::fprintf(stderr, "stream_floor: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    termios tty{};
    ::tcgetattr(serial, &tty);
    ::cfmakeraw(&tty);
    ::cfsetspeed(&tty, B115200);
    ::tcsetattr(serial, TCSANOW, &tty);

    mosquitto_lib_init();
    mosquitto* client = mosquitto_new("stream-floor", true, nullptr);
    if (client == nullptr ||
        mosquitto_connect(client, "127.0.0.1", std::atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "stream_floor: cannot connect to the broker\n");
        return 1;
    }
    const std::string prefix = argv[3];
    uint64_t seq[21] = {};
    uint64_t frames = 0;
    uint64_t messages = 0;
    uint8_t buffer[4096];
    std::size_t held = 0;
    char topic[256];
    char payload[160];
    std::printf("ready\n");
    std::fflush(stdout);
    while (stop_requested == 0) {
        const int broker = mosquitto_socket(client);
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(serial, &readable);
        FD_SET(broker, &readable);
        if (mosquitto_want_write(client)) {
            FD_SET(broker, &writable);
        }
        timeval timeout{0, 100000};
        const int ready =
            ::select(std::max(serial, broker) + 1, &readable, &writable, nullptr, &timeout);
        if (ready < 0) {
            continue;  // a signal
        }
        if (FD_ISSET(serial, &readable)) {
            const ssize_t n = ::read(serial, buffer + held, sizeof buffer - held);
            held += n > 0 ? static_cast<std::size_t>(n) : 0;
            std::size_t at = 0;
            while (held - at >= kFrameLength) {
                const uint8_t* frame = buffer + at;
                if (!device_protocol::crcMatches(frame, kFrameLength)) {
                    ++at;  // not at a frame's start (bytes from before the line was raw): resync
                    continue;
                }
                at += kFrameLength;
                ++frames;
                const unsigned tag = frame[device_protocol::kTagOffset];
                if (!publish || tag < 1 || tag > 20) {
                    continue;
                }
                const auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
                std::snprintf(topic, sizeof topic, "%s%u", prefix.c_str(), tag);
                const int length = std::snprintf(
                    payload, sizeof payload,
                    "{\"id\":%u,\"present\":true,\"seq\":%llu,\"ts\":%lld,\"x\":%u,\"y\":%u}", tag,
                    static_cast<unsigned long long>(++seq[tag]), static_cast<long long>(ts),
                    device_protocol::readBigEndian16(frame, device_protocol::kXOffset),
                    device_protocol::readBigEndian16(frame, device_protocol::kYOffset));
                if (mosquitto_publish(client, nullptr, topic, length, payload, 0, true) ==
                    MOSQ_ERR_SUCCESS) {
                    ++messages;
                }
            }
            std::memmove(buffer, buffer + at, held - at);
            held -= at;
        }
        if (FD_ISSET(broker, &readable)) {
            mosquitto_loop_read(client, 1);
        }
        if (mosquitto_want_write(client)) {
            mosquitto_loop_write(client, 1);
        }
        mosquitto_loop_misc(client);
    }
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    std::printf("%llu frames, %llu messages\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(messages));
    return 0;
}
