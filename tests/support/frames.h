#pragma once

// Byte frames of the serial line for the tests and the benchmarks: hex notation, the CRC, the
// report frame as the device sends it, and a log of the frames a handler receives. The
// simulator keeps an encoder of its own, so that it stays an independent second opinion.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "device_protocol.h"

namespace test_support {

using Bytes = std::vector<uint8_t>;

// "01 10 00 3B" -> {0x01, 0x10, 0x00, 0x3B}
inline Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    unsigned value;
    while (in >> std::hex >> value) {
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// `body` followed by its CRC, low byte first, as it goes on the line.
inline Bytes withCrc(Bytes body) {
    const uint16_t crc = device_protocol::crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A report frame as the device sends it: a register read response with `data_bytes` data bytes,
// carrying tag, valid flag, X and Y at their offsets (Y only when the data reach it), with its
// CRC.
inline Bytes reportFrame(uint8_t tag, uint16_t x, uint16_t y,
                         uint8_t valid = device_protocol::kValidFlag, uint8_t data_bytes = 14) {
    using namespace device_protocol;
    Bytes frame(kReadResponseOverhead - kCrcLength + data_bytes, 0);
    frame[0] = 0x01;
    frame[kFunctionCodeOffset] = kReadHoldingRegisters;
    frame[kByteCountOffset] = data_bytes;
    frame[kTagOffset] = tag;
    frame[kValidFlagOffset] = valid;
    frame[kXOffset] = static_cast<uint8_t>(x >> 8);
    frame[kXOffset + 1] = static_cast<uint8_t>(x & 0xFF);
    if (frame.size() >= kYOffset + 2) {
        frame[kYOffset] = static_cast<uint8_t>(y >> 8);
        frame[kYOffset + 1] = static_cast<uint8_t>(y & 0xFF);
    }
    return withCrc(std::move(frame));
}

// The shortest report frame the store takes: 17 bytes, tag 5 at X 300, Y 200 (Y shares its
// bytes with the CRC).
inline Bytes reportFrame17() {
    return withCrc(hex("01 03 0C 00 00 00 00 00 05 00 01 00 00 01 2C"));
}

// A 37-byte report frame (32 data bytes) for tag 7 at X 1000, Y 2000.
inline Bytes reportFrame37() {
    return reportFrame(7, 1000, 2000, device_protocol::kValidFlag, 32);
}

// Records the frames a handler receives, on whatever thread it is called.
class FrameLog {
  public:
    std::function<void(const Bytes&)> handler() {
        return [this](const Bytes& frame) {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame);
            arrived_.notify_all();
        };
    }

    bool waitForCount(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }

    std::vector<Bytes> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Bytes> frames_;
};

}  // namespace test_support
