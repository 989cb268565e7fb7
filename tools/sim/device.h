#pragma once

// The device itself: its registers and how it answers requests, the paths its tags move on,
// and its report frames.

#include "common.h"

namespace sim {

// What one request did: the answer to send (if any), a description for the log, and a change
// of the output mode.
struct RequestOutcome {
    std::optional<Bytes> response;
    std::string description;
    bool ignored = false;
    std::optional<uint16_t> output_mode;
};

class ModbusSlave {
  public:
    uint16_t outputMode() const { return registers_[kOutputModeRegister]; }

    // A power cut: the registers are back at 0, so the output mode is off.
    void powerCycle() { registers_.fill(0); }

    // `request` has a valid CRC.
    RequestOutcome handle(const Bytes& request) {
        RequestOutcome out;
        const uint8_t unit = request[0];
        const uint8_t function = request[1];
        if (unit != kUnit && unit != 0) {
            out.ignored = true;
            out.description = "for unit " + std::to_string(unit) + ", not this slave";
            return out;
        }
        switch (function) {
            case 0x03:
                out = readRegisters(request);
                break;
            case 0x06:
                out = writeRegisters(request, modbus::be16(&request[2]), 1, &request[4]);
                break;
            case 0x10:
                out = writeMultiple(request);
                break;
            default:
                out = exception(function, 0x01, "function not supported");
        }
        if (unit == 0) {
            // Broadcast: carried out, never answered.
            out.response.reset();
            out.description += " (broadcast, no answer)";
        }
        return out;
    }

  private:
    static RequestOutcome exception(uint8_t function, uint8_t code, const std::string& why) {
        RequestOutcome out;
        out.response = modbus::withCrc({kUnit, static_cast<uint8_t>(function | 0x80), code});
        char text[96];
        std::snprintf(text, sizeof text, "exception %02X to function %02X: ", code, function);
        out.description = text + why;
        return out;
    }

    RequestOutcome readRegisters(const Bytes& request) {
        const uint16_t start = modbus::be16(&request[2]);
        const uint16_t count = modbus::be16(&request[4]);
        if (count < 1 || count > 125) {
            return exception(0x03, 0x03, "bad register count");
        }
        if (start + count > kRegisterCount) {
            return exception(0x03, 0x02, "register address out of range");
        }
        Bytes body{kUnit, 0x03, static_cast<uint8_t>(2 * count)};
        for (uint16_t i = 0; i < count; ++i) {
            modbus::putBe16(body, registers_[start + i]);
        }
        RequestOutcome out;
        out.response = modbus::withCrc(std::move(body));
        out.description = "read " + std::to_string(count) + " registers at " + reg(start);
        return out;
    }

    RequestOutcome writeMultiple(const Bytes& request) {
        const uint16_t start = modbus::be16(&request[2]);
        const uint16_t count = modbus::be16(&request[4]);
        const uint8_t byte_count = request[6];
        if (count < 1 || count > 123 || byte_count != 2 * count) {
            return exception(0x10, 0x03, "register count and byte count do not match");
        }
        return writeRegisters(request, start, count, &request[7]);
    }

    RequestOutcome writeRegisters(const Bytes& request, uint16_t start, uint16_t count,
                                  const uint8_t* values) {
        const uint8_t function = request[1];
        if (start + count > kRegisterCount) {
            return exception(function, 0x02, "register address out of range");
        }
        RequestOutcome out;
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t address = static_cast<uint16_t>(start + i);
            const uint16_t value = modbus::be16(values + std::ptrdiff_t{2} * i);
            if (address == kOutputModeRegister && value != kContinuousOutput &&
                value != kOutputOff) {
                return exception(function, 0x03, "output mode must be 0 or 4");
            }
        }
        std::string written;
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t address = static_cast<uint16_t>(start + i);
            const uint16_t value = modbus::be16(values + std::ptrdiff_t{2} * i);
            registers_[address] = value;
            if (address == kOutputModeRegister) {
                out.output_mode = value;
            }
            char text[32];
            std::snprintf(text, sizeof text, "%s0x%04X", written.empty() ? "" : " ", value);
            written += text;
        }
        out.description = "write " + reg(start) + (count > 1 ? "+" : "") + " = " + written;
        // 0x06 echoes the request; 0x10 answers with the start register and the count.
        if (function == 0x06) {
            out.response = request;
        } else {
            Bytes body{kUnit, 0x10};
            modbus::putBe16(body, start);
            modbus::putBe16(body, count);
            out.response = modbus::withCrc(std::move(body));
        }
        return out;
    }

    static std::string reg(uint16_t address) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", address);
        return text;
    }

    std::array<uint16_t, kRegisterCount> registers_{};
};

// ---- The report stream ----

// Smooth closed paths, one per tag: Lissajous figures around the middle of the area with
// periods of tens of seconds, so that a tag moves at walking pace on a 10 m area.
class TagPaths {
  public:
    TagPaths(const std::vector<int>& tags, int max_coord) : tags_(tags), max_(max_coord) {}

    size_t size() const { return tags_.size(); }
    int tag(size_t index) const { return tags_[index]; }

    std::pair<uint16_t, uint16_t> position(size_t index, double t) const {
        const double k = static_cast<double>(index);
        const double wx = 2 * M_PI / (20.0 + 3.0 * k);
        const double wy = 2 * M_PI / (27.0 + 2.0 * k);
        const double mid = max_ / 2.0;
        const double amplitude = max_ * (0.40 - 0.02 * std::fmod(k, 10.0));
        const double x = mid + amplitude * std::sin(wx * t + k);
        const double y = mid + amplitude * std::sin(wy * t + 0.5 * k + M_PI / 4);
        return {clamp(x), clamp(y)};
    }

  private:
    uint16_t clamp(double v) const {
        return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, static_cast<double>(max_))));
    }

    std::vector<int> tags_;
    int max_;
};

// A report frame: function 0x03, 8 registers (16 data bytes, 21 bytes with header and CRC).
//   reg 0  report sequence number      reg 4  anchors used for the fix (4)
//   reg 1  master status (0)           reg 5  X
//   reg 2  tag number (byte 8)         reg 6  Y
//   reg 3  0x0001: position valid      reg 7  Z (0)
inline Bytes reportFrame(uint16_t sequence, int tag, uint16_t x, uint16_t y) {
    Bytes body{kUnit, 0x03, 16};
    modbus::putBe16(body, sequence);
    modbus::putBe16(body, 0);
    modbus::putBe16(body, static_cast<uint16_t>(tag));
    modbus::putBe16(body, 0x0001);
    modbus::putBe16(body, 4);
    modbus::putBe16(body, x);
    modbus::putBe16(body, y);
    modbus::putBe16(body, 0);
    return modbus::withCrc(std::move(body));
}

constexpr size_t kReportFrameSize = 21;

}  // namespace sim
