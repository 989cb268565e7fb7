// The simulator's continuous output: report frame layout, start and stop, pacing, line faults,
// and a slave side that nobody reads.

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "serial_port.h"
#include "sim_harness.h"

namespace sim_test {
namespace {

class StreamTest : public SimulatorTest {
  protected:
    // Sends the start command and consumes its answer.
    void startStream() {
        port_->write(kStartCommand);
        // Taking the answer off the line here lets the tests count from the first report. A failed
        // ASSERT leaves only this helper, and the calling test runs on.
        ASSERT_EQ(port_->readBytes(8), kWriteResponse);
    }
};

TEST_F(StreamTest, ReportFramesCarryTagAndMovingPositionWhereTheGatewayReadsThem) {
    start({"--tags", "1,2,7", "--rate", "150", "--max-coord", "10000"});
    startStream();
    const Bytes received = port_->readUntil([](const Bytes& b) { return countReports(b) >= 90; });
    const ScannedStream stream = scan(received);
    EXPECT_EQ(stream.skipped, 0u) << "a clean line carries only whole frames";

    // Distinct positions by tag; repeated ones collapse in the set, so its size shows movement.
    std::map<int, std::set<std::pair<int, int>>> positions;
    for (const Bytes& frame : stream.frames) {
        ASSERT_TRUE(isReport(frame)) << modbus::hex(frame);
        EXPECT_EQ(frame[0], 0x01);
        // Address, function and byte count precede the data and two CRC bytes follow it, which
        // makes 5: a 21-byte report declares 16 data bytes.
        EXPECT_EQ(frame.size(), frame[2] + 5u) << "byte count";
        EXPECT_EQ(parseMessageLength(frame), frame.size()) << "the gateway's length rule";
        // The CRC covers all but the last two bytes, which carry it low byte first.
        const uint16_t crc = SerialPort::crc16(frame.data(), frame.size() - 2);
        EXPECT_EQ(frame[frame.size() - 2], crc & 0xFF);
        EXPECT_EQ(frame[frame.size() - 1], crc >> 8);
        EXPECT_EQ(frame[10], 0x01) << "valid position";
        // High byte first: 0x27 0x10 is 39 * 256 + 16 = 10000, the largest value allowed here.
        const int x = frame[13] << 8 | frame[14];
        const int y = frame[15] << 8 | frame[16];
        EXPECT_LE(x, 10000);
        EXPECT_LE(y, 10000);
        positions[frame[8]].insert({x, y});
    }
    // Must come before the loop below, where operator[] would add an empty entry for a missing
    // tag.
    ASSERT_EQ(positions.size(), 3u);
    for (const int tag : {1, 2, 7}) {
        EXPECT_GE(positions[tag].size(), 5u) << "tag " << tag << " does not move";
    }
}

TEST_F(StreamTest, PowerCycleStopsTheStreamUntilTheNextStartCommand) {
    start({"--rate", "200"});
    startStream();
    port_->readUntil([](const Bytes& b) { return countReports(b) >= 5; });
    sim_->sendSignal(SIGUSR1);
    ASSERT_TRUE(sim_->waitForLine("power: cycled, registers cleared"));
    ASSERT_TRUE(sim_->waitForLine("stream: stopped"));
    port_->readFor(std::chrono::milliseconds(100));  // what was on the line already
    const Bytes probe = probeRequest(2);
    port_->write(probe);
    // The echo shows that the slave still answers after the cycle, and that no report came ahead
    // of it.
    EXPECT_EQ(port_->readBytes(8), probe);
    EXPECT_EQ(countReports(port_->readFor(std::chrono::milliseconds(200))), 0u);
    startStream();
    EXPECT_GE(countReports(port_->readUntil([](const Bytes& b) { return countReports(b) >= 3; })),
              3u);
}

TEST_F(StreamTest, LineFaultsOnTheReportsThemselves) {
    start({"--rate", "200", "--corrupt", "1", "--seed", "5"});
    startStream();
    // Read for a fixed time, because waiting for a number of valid reports would never succeed
    // when each one is corrupted.
    const Bytes corrupted = port_->readFor(std::chrono::milliseconds(300));
    // Proves that the stream was running; without it, silence would also pass the zero count
    // below.
    EXPECT_GT(corrupted.size(), 100u);
    EXPECT_EQ(countReports(corrupted), 0u) << "every report fails its CRC";
    ASSERT_TRUE(sim_->stop(SIGTERM) == 0);
    sim_.reset();

    start({"--rate", "200", "--cr-lf", "1", "--seed", "6"});
    startStream();
    const Bytes received = port_->readUntil([](const Bytes& b) { return countReports(b) >= 10; });
    for (const auto& frame : scan(received).frames) {
        if (!isReport(frame)) {
            continue;
        }
        // Bytes 13 to 16 are X and Y, two bytes each. CR and LF are values that a serial port left
        // in text mode may translate, so they must arrive unchanged inside a frame.
        for (size_t at = 13; at <= 16; ++at) {
            EXPECT_TRUE(frame[at] == 0x0D || frame[at] == 0x0A || frame[at] == 0x00)
                << modbus::hex(frame);
        }
    }
}

TEST_F(StreamTest, StopCommandIsAnsweredAndEndsTheStream) {
    start({"--rate", "200"});
    startStream();
    port_->readUntil([](const Bytes& b) { return countReports(b) >= 5; });
    port_->write(kStopCommand);
    // Reports already on the line come first, then the answer, then nothing more.
    const auto answered = [](const Bytes& b) {
        // The predicate gets the bytes gathered so far, not just the new ones, so an answer split
        // over two reads is still found.
        for (const auto& frame : scan(b).frames) {
            if (frame == kWriteResponse) {
                return true;
            }
        }
        return false;
    };
    const Bytes before = port_->readUntil(answered);
    const auto frames = scan(before).frames;
    ASSERT_FALSE(frames.empty());
    // The answer must be the last whole frame: a report behind it would mean that the stream
    // outlived the stop.
    EXPECT_EQ(frames.back(), kWriteResponse);
    ASSERT_TRUE(sim_->waitForLine("stream: stopped"));
    const Bytes probe = probeRequest(1);
    port_->write(probe);
    EXPECT_EQ(port_->readBytes(8), probe) << "no reports after the stop answer";
    EXPECT_TRUE(port_->readFor(std::chrono::milliseconds(200)).empty());
}

// Reports per second a configuration may reach: the asked rate, or what the line carries at
// 10 bits per byte with 21-byte reports.
struct RateCase {
    const char* name;
    std::vector<std::string> args;
    double reports_per_second;
};

// Keeps the byte dump of the case out of the test's name in CTest.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class RateTest : public StreamTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTest, PacesReportsLikeTheLine) {
    start(GetParam().args);
    startStream();
    // Taken after the start answer has been read, so the wait for it does not count as streaming
    // time.
    const auto from = Clock::now();
    const Bytes received = port_->readFor(std::chrono::milliseconds(1500));
    // Measured rather than assumed to be 1.5 s, since the read may return late on a busy machine.
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    const double reports = static_cast<double>(countReports(received));
    const double limit = GetParam().reports_per_second;
    // Never faster than the line or the rate (a little lead for frames already queued); and,
    // even on a loaded machine, not far below it, unless the thread sanitizer slows the
    // simulator several times over.
    EXPECT_LE(reports, limit * (elapsed + 0.05) + 2);
#if !defined(__SANITIZE_THREAD__)
    EXPECT_GE(reports, 0.5 * limit * elapsed);
#endif
}

// At 10 bits per byte, 115200 baud carries 11520 bytes or about 548 reports per second, and 9600
// baud about 45.7. The last case asks for 5000 but is held to the line's 45.7.
INSTANTIATE_TEST_SUITE_P(
    Stream, RateTest,
    ::testing::Values(RateCase{"Rate50", {"--rate", "50"}, 50},
                      RateCase{"LineRate115200", {"--rate", "max"}, 11520.0 / 21},
                      RateCase{"LineRate9600", {"--rate", "max", "--baud", "9600"}, 960.0 / 21},
                      RateCase{"RateAboveLine", {"--rate", "5000", "--baud", "9600"}, 960.0 / 21}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns at most the first count fault lines, cut to start at "fault: " so that whatever precedes
// it in the log cannot upset a comparison between runs.
std::vector<std::string> faultLines(SimProcess& sim, size_t count) {
    std::vector<std::string> out;
    for (const auto& line : sim.lines()) {
        const auto at = line.find("fault: ");
        if (at != std::string::npos && out.size() < count) {
            out.push_back(line.substr(at));
        }
    }
    return out;
}

TEST_F(StreamTest, InjectedFaultsLeaveFramesIntactAndRepeatWithTheSeed) {
    // Both runs use this same list, so seed and fault chances are identical and the fault sequence
    // has to repeat.
    const std::vector<std::string> args{"--rate",  "200", "--garbage",    "0.5",
                                        "--split", "0.5", "--exceptions", "0.3",
                                        "--seed",  "42",  "--verbose"};
    start(args);
    startStream();
    const Bytes received = port_->readUntil([](const Bytes& b) { return countReports(b) >= 60; });
    const ScannedStream stream = scan(received);
    size_t reports = 0, exceptions = 0;
    for (const auto& frame : stream.frames) {
        reports += isReport(frame) ? 1 : 0;
        // A Modbus exception reply sets the high bit of the function code: 0x83 answers function
        // 0x03, and 0x04 is the exception code.
        exceptions += frame == modbus::withCrc({0x01, 0x83, 0x04}) ? 1 : 0;
    }
    EXPECT_GE(reports, 60u);
    EXPECT_GE(exceptions, 1u);
    EXPECT_GT(stream.skipped, 0u) << "garbage between frames";
    ASSERT_TRUE(sim_->waitForLine("fault: split"));
    // Only the first 20 are compared, because the two runs stop at different moments and log
    // different totals.
    const auto first_run = faultLines(*sim_, 20);
    // Guards the comparison at the end: two empty lists would be equal and prove nothing.
    ASSERT_EQ(first_run.size(), 20u);

    port_.reset();
    EXPECT_EQ(sim_->stop(SIGTERM), 0);
    start(args);
    startStream();
    // Reading on keeps the second run going long enough to log its own 20 faults.
    port_->readUntil([](const Bytes& b) { return countReports(b) >= 60; });
    EXPECT_EQ(faultLines(*sim_, 20), first_run);
}

TEST_F(StreamTest, KeepsRunningWhileNobodyReadsTheSlave) {
    start({"--rate", "max"});
    startStream();
    // With the port closed nothing drains the line, and at full rate the reports soon have nowhere
    // to go.
    port_.reset();
    ASSERT_TRUE(sim_->waitForLine("dropped (slave not read)"));
    // The gateway comes back: it flushes what waited, stops the stream and gets the answer.
    port_ = std::make_unique<SlavePort>(path_);
    ASSERT_TRUE(port_->isOpen());
    port_->write(kStopCommand);
    ASSERT_TRUE(sim_->waitForLine("stream: stopped"));
    // Reports may still precede the answer, so the whole buffer is searched rather than its first
    // 8 bytes.
    const Bytes received = port_->readUntil([](const Bytes& b) {
        for (const auto& frame : scan(b).frames) {
            if (frame == kWriteResponse) {
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(contains(received, kWriteResponse));
}

}  // namespace
}  // namespace sim_test
