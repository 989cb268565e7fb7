#pragma once

// Modbus RTU as the positioning master simulator speaks it: the CRC, the framing of received
// requests out of a byte stream, and the frames it builds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace modbus {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS (0xA001 reflected, initial 0xFFFF, no final XOR).
uint16_t crc16(const uint8_t* data, size_t len);

// `body` followed by its CRC, low byte first.
Bytes withCrc(Bytes body);

// True when `frame` is at least 4 bytes long and its last two bytes are the CRC of the rest.
bool crcValid(const Bytes& frame);

// "01 10 00 3B", upper-case hex separated by blanks.
std::string hex(const uint8_t* data, size_t len);
inline std::string hex(const Bytes& bytes) {
    return hex(bytes.data(), bytes.size());
}

inline uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline void putBe16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// Cuts the requests that a Modbus master sends out of the received byte stream. Requests may
// arrive split over several reads or several in one read; bytes that cannot belong to a request
// with a valid CRC are dropped, one at a time, until a valid request is at the front again.
// A request of a function whose length the framer does not know is taken whole once the line
// has gone silent (see flushIdle), as an RTU slave does by the inter-frame gap.
class RequestFramer {
  public:
    struct Event {
        enum class Kind { Request, Discarded };
        Kind kind;
        Bytes bytes;         // the request, CRC included, or the dropped bytes
        std::string reason;  // why bytes were dropped ("bad CRC", "incomplete frame", "noise")
    };

    // Pending bytes never grow past this: a request is at most 256 bytes.
    static constexpr size_t kMaxPending = 512;

    // Appends received bytes; returns the requests and dropped runs they complete, in order.
    std::vector<Event> feed(const uint8_t* data, size_t len);

    // The line has been silent for longer than the inter-frame gap: nothing pending will be
    // completed by later bytes, so it becomes requests or dropped runs now.
    std::vector<Event> flushIdle();

    bool hasPending() const { return !pending_.empty(); }

  private:
    void cut(bool idle, std::vector<Event>& events);
    void drop(const char* reason);
    void endDiscardRun(std::vector<Event>& events);

    Bytes pending_;
    Bytes discarded_;
    std::string discard_reason_;
};

// Length in bytes of the request at the front of `buffer`, CRC included: 0 when more bytes are
// needed to tell, -1 for a function code whose request length is not fixed by its header.
long requestLength(const Bytes& buffer);

}  // namespace modbus
