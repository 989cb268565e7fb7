#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "device_protocol.h"
#include "serial_port.h"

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

// The frame followed by its CRC, low byte first.
using device_protocol::withCrc;

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A 17-byte report frame for tag 5 at X 300, Y 200 (Y shares its bytes with the CRC).
inline Bytes reportFrame17() {
    return withCrc(hex("01 03 0C 00 00 00 00 00 05 00 01 00 00 01 2C"));
}

// A 37-byte report frame (32 data bytes) for tag 7 at X 1000, Y 2000.
inline Bytes reportFrame37() {
    return withCrc(
        hex("01 03 20 00 00 00 00 00 07 00 01 00 00 03 E8 07 D0"
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

// Records the frames a handler receives, on whatever thread it is called.
class FrameLog {
  public:
    FrameReassembler::FrameHandler handler() {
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
