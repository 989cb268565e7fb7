/*
 * Checks and frames Modbus RTU requests arriving as an unaligned byte stream. Received bytes
 * collect in a pending buffer, and cut() repeatedly judges its front: a valid request becomes an
 * event, a byte that cannot start one moves to the discard run, and an undecided front waits. The
 * caller must report line silence through flushIdle(), since some requests end only there.
 */
#include "modbus_rtu.h"

#include <cstdio>

namespace modbus {

// Each byte enters at the low end and is shifted out to the right, as the reflected polynomial
// requires. The ASCII digits "123456789" give 0x4B37.
uint16_t crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

Bytes withCrc(Bytes body) {
    const uint16_t crc = crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

bool crcValid(const Bytes& frame) {
    // Unit, function and two CRC bytes are the least a frame can hold; the check also keeps the
    // subtraction below from wrapping.
    if (frame.size() < 4) {
        return false;
    }
    const size_t n = frame.size() - 2;
    const uint16_t crc = crc16(frame.data(), n);
    return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

std::string hex(const uint8_t* data, size_t len) {
    std::string out;
    out.reserve(len * 3);
    // Room for a blank, two digits and the terminating null.
    char digits[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", data[i]);
        out += digits;
    }
    return out;
}

long requestLength(const Bytes& buffer) {
    if (buffer.size() < 2) {
        return 0;
    }
    switch (buffer[1]) {
        case 0x01:  // read coils
        case 0x02:  // read discrete inputs
        case 0x03:  // read holding registers
        case 0x04:  // read input registers
        case 0x05:  // write single coil
        case 0x06:  // write single register
            return 8;
        case 0x0F:  // write multiple coils
        case 0x10:  // write multiple registers: header, byte count, values, CRC
            // Seven header bytes, the values and two CRC bytes: writing two registers has a byte
            // count of 4, so 9 + 4 = 13.
            return buffer.size() < 7 ? 0 : 9 + static_cast<long>(buffer[6]);
        default:
            return -1;
    }
}

std::vector<RequestFramer::Event> RequestFramer::feed(const uint8_t* data, size_t len) {
    std::vector<Event> events;
    pending_.insert(pending_.end(), data, data + len);
    cut(false, events);
    return events;
}

// With idle set, cut() always empties the buffer, so the discard run can be closed too. feed()
// leaves it open, and a run may therefore span several calls.
std::vector<RequestFramer::Event> RequestFramer::flushIdle() {
    std::vector<Event> events;
    cut(true, events);
    endDiscardRun(events);
    return events;
}

void RequestFramer::cut(bool idle, std::vector<Event>& events) {
    while (!pending_.empty()) {
        const long length = requestLength(pending_);
        if (length > 0 && pending_.size() >= static_cast<size_t>(length)) {
            const Bytes candidate(pending_.begin(), pending_.begin() + length);
            if (crcValid(candidate)) {
                // Closing the run first keeps events in the order the bytes arrived.
                endDiscardRun(events);
                events.push_back({Event::Kind::Request, candidate, ""});
                pending_.erase(pending_.begin(), pending_.begin() + length);
            } else {
                // Only one byte goes, because the true start of a request may lie inside the
                // rejected candidate.
                drop("bad CRC");
            }
            continue;
        }
        if (length < 0 && idle && crcValid(pending_)) {
            // A whole request of a function without a fixed length, ended by the gap.
            endDiscardRun(events);
            events.push_back({Event::Kind::Request, pending_, ""});
            pending_.clear();
            continue;
        }
        if (idle) {
            // Silence: the front can never complete, so it is not the start of a request.
            drop(length < 0 ? "noise" : "incomplete frame");
            continue;
        }
        // Known functions need at most 9 + 255 = 264 bytes, so only an unknown function code at
        // the front gets here.
        if (pending_.size() > kMaxPending) {
            drop("noise");
            continue;
        }
        break;  // wait for more bytes
    }
}

void RequestFramer::drop(const char* reason) {
    // A run keeps the reason of its first byte, even if later bytes were dropped for another.
    if (discarded_.empty()) {
        discard_reason_ = reason;
    }
    discarded_.push_back(pending_.front());
    pending_.erase(pending_.begin());
}

void RequestFramer::endDiscardRun(std::vector<Event>& events) {
    if (!discarded_.empty()) {
        events.push_back({Event::Kind::Discarded, discarded_, discard_reason_});
        discarded_.clear();
    }
}

}  // namespace modbus
