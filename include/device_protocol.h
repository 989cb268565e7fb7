#pragma once

// The positioning master's serial protocol, in one place: Modbus RTU frames with a
// CRC-16/MODBUS (low byte first on the line), the two commands the gateway sends, the length
// rule for the frames the device sends, and where a report frame carries its fields.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace device_protocol {

// Commands, without their CRC (SerialPort::send appends it): write 0x0004 (start continuous
// output) or 0x0000 (stop it) to register 0x003B of unit 1.
inline const std::vector<uint8_t> kStartCommand{0x01, 0x10, 0x00, 0x3B, 0x00,
                                                0x01, 0x02, 0x00, 0x04};
inline const std::vector<uint8_t> kStopCommand{0x01, 0x10, 0x00, 0x3B, 0x00,
                                               0x01, 0x02, 0x00, 0x00};

// Frame layout common to every frame.
constexpr size_t kFunctionCodeOffset = 1;
constexpr size_t kByteCountOffset = 2;
constexpr size_t kCrcLength = 2;

// Function codes and lengths the length rule knows.
constexpr uint8_t kExceptionBit = 0x80;
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadInputRegisters = 0x04;
constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
constexpr size_t kExceptionLength = 5;
constexpr size_t kWriteResponseLength = 8;
constexpr size_t kReadResponseOverhead = 5;  // address, function, byte count, CRC
// The longest frame the length rule can give: a register read response with 255 data bytes.
constexpr size_t kMaxFrameLength = 255 + kReadResponseOverhead;

// Report frame: a register read response whose fields sit at these offsets.
constexpr size_t kTagOffset = 8;
constexpr size_t kValidFlagOffset = 10;
constexpr uint8_t kValidFlag = 0x01;
constexpr size_t kXOffset = 13;  // big-endian, 13 high byte, 14 low byte
constexpr size_t kYOffset = 15;  // big-endian, 15 high byte, 16 low byte
constexpr size_t kMinReportLength = kYOffset + 2;

// True when byte 1 of a frame holds a function code the length rule can delimit.
constexpr bool isKnownFunctionCode(uint8_t func_code) {
    return (func_code & kExceptionBit) != 0 || func_code == kReadHoldingRegisters ||
           func_code == kReadInputRegisters || func_code == kWriteSingleRegister ||
           func_code == kWriteMultipleRegisters;
}

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
constexpr uint16_t crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x0001) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                      : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// True when the last two bytes of the `len` bytes at `frame` are the CRC of the others.
constexpr bool crcMatches(const uint8_t* frame, size_t len) {
    if (len < kCrcLength) {
        return false;
    }
    const uint16_t crc = crc16(frame, len - kCrcLength);
    return frame[len - 2] == static_cast<uint8_t>(crc & 0xFF) &&
           frame[len - 1] == static_cast<uint8_t>(crc >> 8);
}

// A big-endian 16-bit field at `offset`.
constexpr uint16_t readBigEndian16(const uint8_t* frame, size_t offset) {
    return static_cast<uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}

// `body` followed by its CRC, as it goes on the line.
inline std::vector<uint8_t> withCrc(std::vector<uint8_t> body) {
    const uint16_t crc = crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

}  // namespace device_protocol
