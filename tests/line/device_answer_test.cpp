// What a device sends back that is no report: a Modbus exception response named by its code,
// and the gateway's own command coming back (an echo), found in the bytes however they are split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_protocol.h"
#include "frames.h"
#include "serial_link.h"
#include "serial_port.h"

namespace {

using namespace test_support;

TEST(ExceptionResponseLine, NamesTheRefusedCommandAndTheCode) {
    // The frames are written without their CRC, which withCrc() appends below. The second byte is
    // the refused function code with its top bit set: 0x90 is 0x10, the write that starts
    // continuous reading, and gets a wording of its own, while 0x83 is named by its function code
    // 0x03.
    const struct {
        const char* frame;
        std::string line;
    } cases[] = {
        {"01 90 01",
         "错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：异常码 01（illegal "
         "function，非法功能）。"},
        {"01 90 02",
         "错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：异常码 02（illegal data "
         "address，非法数据地址）。"},
        {"01 90 03",
         "错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：异常码 03（illegal data "
         "value，非法数据值）。"},
        {"01 90 04",
         "错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：异常码 04（slave device "
         "failure，从站设备故障）。"},
        {"01 90 06",
         "错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：异常码 06（slave device "
         "busy，从站设备忙）。"},
        {"01 90 7F",
         "错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：异常码 7F（Modbus "
         "未定义的异常码）。"},
        {"01 83 02",
         "错误：串口设备发来 Modbus 异常应答（功能码 0x03）：异常码 02（illegal data "
         "address，非法数据地址）。"},
    };
    for (const auto& c : cases) {
        const Bytes frame = withCrc(hex(c.frame));
        // Stops the test at once if the frame is not recognised, so that the line is built only
        // from a real exception response.
        ASSERT_TRUE(device_protocol::isExceptionResponse(frame.data(), frame.size())) << c.frame;
        EXPECT_EQ(exceptionResponseLine(frame), c.line) << c.frame;
    }
    const Bytes report = reportFrame(3, 1, 2);
    EXPECT_FALSE(device_protocol::isExceptionResponse(report.data(), report.size()));
}

TEST(EchoDetector, FindsTheSentFrameInTheBytesHoweverSplit) {
    const Bytes start = withCrc(device_protocol::kStartCommand);
    // All but the last CRC byte; the "cut short" case then sends 00 in its place, so a nearly
    // complete match must not count.
    const Bytes almost(start.begin(), start.end() - 1);
    const struct {
        const char* name;
        std::vector<Bytes> reads;
        size_t echoes;
    } cases[] = {
        {"whole", {start}, 1},
        {"byte by byte",
         [&] {
             // One read per byte, so the detector has to carry a partial match from one feed() to
             // the next.
             std::vector<Bytes> bytes;
             for (const uint8_t b : start) {
                 bytes.push_back({b});
             }
             return bytes;
         }(),
         1},
        {"behind noise and a report", {hex("FF 00 01"), reportFrame(3, 1, 2), start}, 1},
        {"twice in one read", {concat({start, start})}, 2},
        {"cut short", {almost, hex("00")}, 0},
        {"a report only", {reportFrame(3, 1, 2)}, 0},
    };
    for (const auto& c : cases) {
        EchoDetector detector;
        // Before sent() there is nothing to compare with, so even the exact frame counts as no
        // echo. These bytes must not add to the later count either.
        EXPECT_EQ(detector.feed(start.data(), start.size()), 0U) << c.name << ": nothing sent yet";
        detector.sent(start);
        size_t echoes = 0;
        for (const Bytes& read : c.reads) {
            // feed() returns the echoes completed by that read, which can be more than one: two
            // frames in a single read give 2. The sum is therefore independent of the splitting.
            echoes += detector.feed(read.data(), read.size());
        }
        EXPECT_EQ(echoes, c.echoes) << c.name;
    }
}

}  // namespace
