#pragma once

// The positioning master's serial protocol, in one place: Modbus RTU frames with a
// CRC-16/MODBUS (low byte first on the line), the two commands the gateway sends, the length
// rule for the frames the device sends, and where a report frame carries its fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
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

// The length rule: the total length (CRC included) of the frame whose first byte is at
// `frame`, from bytes 1 and 2 of the `available` bytes; 0 when it cannot be told (too few
// bytes, or a function code the rule does not know). The unit address is not looked at.
constexpr size_t frameLength(const uint8_t* frame, size_t available) {
    if (available >= 2 && (frame[kFunctionCodeOffset] & kExceptionBit) != 0) {
        return kExceptionLength;
    }
    if (available >= 3) {
        const uint8_t func_code = frame[kFunctionCodeOffset];
        if (func_code == kReadHoldingRegisters || func_code == kReadInputRegisters) {
            return static_cast<size_t>(frame[kByteCountOffset]) + kReadResponseOverhead;
        }
        if (func_code == kWriteSingleRegister || func_code == kWriteMultipleRegisters) {
            return kWriteResponseLength;
        }
    }
    return 0;
}

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR. A table of the
// eight shift steps for every byte value keeps the check of every received frame cheap.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        uint16_t crc = static_cast<uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x0001) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                      : static_cast<uint16_t>(crc >> 1);
        }
        table[value] = crc;
    }
    return table;
}
// Tables for eight bytes at a time: entry k of a byte value is its table entry carried on
// through k more zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> makeCrcTables() {
    std::array<std::array<uint16_t, 256>, 8> tables{};
    tables[0] = makeCrcTable();
    for (size_t k = 1; k < tables.size(); ++k) {
        for (unsigned value = 0; value < 256; ++value) {
            const uint16_t previous = tables[k - 1][value];
            tables[k][value] = static_cast<uint16_t>((previous >> 8) ^ tables[0][previous & 0xFF]);
        }
    }
    return tables;
}
inline constexpr std::array<std::array<uint16_t, 256>, 8> kCrcTables = makeCrcTables();

constexpr uint16_t crc16(const uint8_t* data, size_t len) {
    const auto& t = kCrcTables;
    uint16_t crc = 0xFFFF;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        crc = static_cast<uint16_t>(t[7][(data[i] ^ crc) & 0xFF] ^ t[6][data[i + 1] ^ (crc >> 8)] ^
                                    t[5][data[i + 2]] ^ t[4][data[i + 3]] ^ t[3][data[i + 4]] ^
                                    t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]]);
    }
    for (; i < len; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

// True when the last two bytes of the `len` bytes at `frame` are the CRC of the others: the
// CRC run on over its own bytes (low byte first) then comes out as 0.
constexpr bool crcMatches(const uint8_t* frame, size_t len) {
    return len >= kCrcLength && crc16(frame, len) == 0;
}

// An exception response (function code with the exception bit, then the exception code) whose
// length rule gives its whole length: the device refused the request of that function.
constexpr bool isExceptionResponse(const uint8_t* frame, size_t len) {
    return len == kExceptionLength && (frame[kFunctionCodeOffset] & kExceptionBit) != 0;
}
constexpr size_t kExceptionCodeOffset = 2;

// The name of a Modbus exception code, in English and Chinese; empty for a code Modbus does not
// define.
constexpr const char* exceptionName(uint8_t code) {
    switch (code) {
        case 0x01:
            return "illegal function，非法功能";
        case 0x02:
            return "illegal data address，非法数据地址";
        case 0x03:
            return "illegal data value，非法数据值";
        case 0x04:
            return "slave device failure，从站设备故障";
        case 0x05:
            return "acknowledge，已受理、处理中";
        case 0x06:
            return "slave device busy，从站设备忙";
        case 0x08:
            return "memory parity error，存储奇偶校验错误";
        case 0x0A:
            return "gateway path unavailable，网关路径不可用";
        case 0x0B:
            return "gateway target device failed to respond，网关目标设备无响应";
    }
    return "";
}

// A big-endian 16-bit field at `offset`.
constexpr uint16_t readBigEndian16(const uint8_t* frame, size_t offset) {
    return static_cast<uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}

}  // namespace device_protocol
