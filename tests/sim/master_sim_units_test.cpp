// The simulator's parts driven directly: its Modbus slave, its report encoder (checked against
// the gateway's reading of the protocol), its tag paths, its faults and its options.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "device.h"
#include "device_protocol.h"
#include "options.h"
#include "stream.h"

namespace {

using modbus::Bytes;

// Calls the simulator's classes in process, without a pty or a child, and compares what they
// return with known bytes, positions and statistics. Requests go through the slave as whole frames
// with their CRC, while report frames are read back with the gateway's own offsets and checks, so
// both sides must agree on the layout. Random parts are checked by properties that hold in each
// round or by averages over thousands of draws. Option parsing is tested on argument vectors built
// like those of main.
TEST(SimSlave, AnswersRequests) {
    const struct {
        const char* name;
        Bytes request;
        // Empty when nothing goes back on the line. An exception answer counts as a response:
        // function 0x10 refused comes back as 0x90 with its code.
        std::optional<Bytes> response;
        // Set only when the request wrote the output mode, so a write to another register or a
        // refused one leaves it empty.
        std::optional<uint16_t> output_mode;
        bool ignored;
    } cases[] = {
        {"start command", modbus::withCrc({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04}),
         modbus::withCrc({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01}), 4, false},
        {"stop command", modbus::withCrc({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00}),
         modbus::withCrc({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01}), 0, false},
        {"write single register is echoed", modbus::withCrc({0x01, 0x06, 0x00, 0x40, 0x00, 0x07}),
         modbus::withCrc({0x01, 0x06, 0x00, 0x40, 0x00, 0x07}), std::nullopt, false},
        {"start by write single register", modbus::withCrc({0x01, 0x06, 0x00, 0x3B, 0x00, 0x04}),
         modbus::withCrc({0x01, 0x06, 0x00, 0x3B, 0x00, 0x04}), 4, false},
        {"read back register 0x0040", modbus::withCrc({0x01, 0x03, 0x00, 0x40, 0x00, 0x01}),
         modbus::withCrc({0x01, 0x03, 0x02, 0x00, 0x07}), std::nullopt, false},
        {"output mode other than 0 or 4",
         modbus::withCrc({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x05}),
         modbus::withCrc({0x01, 0x90, 0x03}), std::nullopt, false},
        {"read past the registers", modbus::withCrc({0x01, 0x03, 0x00, 0xFF, 0x00, 0x02}),
         modbus::withCrc({0x01, 0x83, 0x02}), std::nullopt, false},
        {"unsupported function", modbus::withCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x08}),
         modbus::withCrc({0x01, 0x81, 0x01}), std::nullopt, false},
        {"another unit", modbus::withCrc({0x02, 0x06, 0x00, 0x3B, 0x00, 0x04}), std::nullopt,
         std::nullopt, true},
        {"broadcast is carried out, not answered",
         modbus::withCrc({0x00, 0x06, 0x00, 0x3B, 0x00, 0x00}), std::nullopt, 0, false},
    };
    // Row order matters: the read of register 0x0040 expects the 7 that the echoed write two rows
    // earlier left there.
    sim::ModbusSlave slave;  // one device for the whole table: the writes add up
    for (const auto& c : cases) {
        const sim::RequestOutcome out = slave.handle(c.request);
        EXPECT_EQ(out.response, c.response) << c.name;
        EXPECT_EQ(out.output_mode, c.output_mode) << c.name;
        // Tells apart the two silent cases: a request for another unit is ignored, a broadcast is
        // not, though neither gets a response.
        EXPECT_EQ(out.ignored, c.ignored) << c.name;
    }
}

TEST(SimSlave, PowerCycleForgetsTheOutputMode) {
    sim::ModbusSlave slave;
    slave.handle(modbus::withCrc({0x01, 0x06, 0x00, 0x3B, 0x00, 0x04}));
    // Makes sure the mode was really 4, or the 0 after the power cycle would prove nothing.
    ASSERT_EQ(slave.outputMode(), 4);
    slave.powerCycle();
    EXPECT_EQ(slave.outputMode(), 0);
}

// The simulator's own encoder and the gateway's reading of a report agree field by field.
TEST(SimReport, CarriesItsFieldsWhereTheGatewayReadsThem) {
    using namespace device_protocol;
    const struct {
        int tag;
        // The values cover both ends of the 16-bit range and coordinates made of CR and LF bytes,
        // which must pass through unchanged.
        uint16_t x, y;
    } cases[] = {{1, 0, 0}, {7, 300, 200}, {20, 65535, 65535}, {13, 0x0D0D, 0x0A0D}, {255, 1, 2}};
    for (const auto& c : cases) {
        const Bytes frame = sim::reportFrame(42, c.tag, c.x, c.y);
        ASSERT_EQ(frame.size(), sim::kReportFrameSize);
        // The length is worked out from the frame's own bytes and must come to exactly what the
        // encoder produced.
        EXPECT_EQ(frameLength(frame.data(), frame.size()), frame.size());
        EXPECT_TRUE(crcMatches(frame.data(), frame.size()));
        EXPECT_EQ(frame[kTagOffset], c.tag);
        EXPECT_EQ(frame[kValidFlagOffset], kValidFlag);
        EXPECT_EQ(readBigEndian16(frame.data(), kXOffset), c.x);
        EXPECT_EQ(readBigEndian16(frame.data(), kYOffset), c.y);
    }
}

TEST(SimTagPaths, StayInsideTheAreaAndDifferPerTag) {
    for (int max_coord : {1, 100, 10000, 65535}) {
        sim::TagPaths paths({1, 2, 3, 4}, max_coord);
        std::set<std::pair<uint16_t, uint16_t>> at_five_seconds;
        for (size_t i = 0; i < paths.size(); ++i) {
            for (double t = 0; t < 120; t += 0.7) {
                const auto [x, y] = paths.position(i, t);
                // The coordinates are unsigned, so the upper bound is the only one to check.
                ASSERT_LE(x, max_coord);
                ASSERT_LE(y, max_coord);
            }
            at_five_seconds.insert(paths.position(i, 5));
        }
        // With a largest coordinate of 1 there are only four points in the area, so tags may well
        // meet; distinct places are asked for from 100 up.
        if (max_coord >= 100) {
            EXPECT_EQ(at_five_seconds.size(), paths.size()) << max_coord;
        }
    }
}

TEST(SimFaults, CorruptedBodyKeepsItsOldCrc) {
    sim::Options options;
    sim::FaultInjector faults(options, 1);
    for (int round = 0; round < 200; ++round) {
        const Bytes good = sim::reportFrame(static_cast<uint16_t>(round), 5, 1000, 2000);
        Bytes bad = good;
        faults.corruptBody(bad);
        EXPECT_NE(bad, good);
        // The last two bytes are the CRC of the good frame. Left as they were over a changed body,
        // they make the check fail.
        EXPECT_TRUE(std::equal(good.end() - 2, good.end(), bad.end() - 2));
        // The first three bytes stay intact, so a receiver still finds the frame's length and
        // rejects it by its CRC alone.
        EXPECT_TRUE(std::equal(good.begin(), good.begin() + 3, bad.begin()));
        EXPECT_FALSE(modbus::crcValid(bad));
    }
}

TEST(SimFaults, CrLfCoordinatesAreMadeOfThoseBytes) {
    sim::Options options;
    sim::FaultInjector faults(options, 2);
    std::set<uint16_t> seen;
    for (int round = 0; round < 500; ++round) {
        const uint16_t value = faults.crlfCoordinate();
        // Splits the value into its high and low byte, as 0x0D0A into 0x0D and 0x0A.
        for (uint8_t byte : {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}) {
            EXPECT_TRUE(byte == 0x0D || byte == 0x0A || byte == 0x00) << value;
        }
        // A zero byte is allowed in either half, but not in both at once.
        EXPECT_NE(value, 0);
        seen.insert(value);
    }
    EXPECT_TRUE(seen.count(0x0D0D) && seen.count(0x0A0A) && seen.count(0x0D0A));
}

TEST(SimTrack, ScriptedTracksKeepTheirTruth) {
    // Crossing 3 times, 1.5 s each side: inside at the start of every cycle, outside after.
    const sim::Track cross = *sim::parseTrack("cross:100:200:900:200:3:1.5");
    // A cycle lasts 3 s, 1.5 on each side, and the change falls on the boundary itself: 7.4 s is
    // 1.4 into the third cycle, still at 100, and 7.5 s is already at 900. After 9 s the tag stays
    // at 900.
    const struct {
        double t;
        double x;
    } crossing[] = {{0, 100},   {1.4, 100}, {1.5, 900}, {2.9, 900}, {3.0, 100},
                    {7.4, 100}, {7.5, 900}, {9.0, 900}, {100, 900}};
    for (const auto& c : crossing) {
        EXPECT_EQ(sim::trackPosition(cross, c.t, 0), (std::pair<double, double>{c.x, 200})) << c.t;
    }
    const sim::Track jitter = *sim::parseTrack("jitter:500:200:27");
    EXPECT_EQ(sim::trackPosition(jitter, 0, 0), (std::pair<double, double>{527, 200}));
    // The time is the same as in the line before; only the last argument differs, and it turns the
    // offset of 27 from 527 to 473.
    EXPECT_EQ(sim::trackPosition(jitter, 0, 1), (std::pair<double, double>{473, 200}));
    // Noise of a given spread, outliers at a given rate.
    sim::ReportShaper noisy(10, 0, 10000, 1);
    double sum_sq = 0;
    for (int i = 0; i < 4000; ++i) {
        const auto [x, y] = noisy.shape(5000, 5000);
        sum_sq += (x - 5000.0) * (x - 5000.0);
        EXPECT_NEAR(y, 5000, 80);
    }
    // The root mean square distance from the true 5000 is the spread itself. Over 4000 draws it
    // strays by about 0.11, so a margin of 1 leaves ample room.
    EXPECT_NEAR(std::sqrt(sum_sq / 4000), 10, 1);
    sim::ReportShaper wild(0, 0.1, 10000, 2);
    int off = 0;
    for (int i = 0; i < 4000; ++i) {
        // Without noise each untouched report comes out exactly as it went in, so a differing pair
        // is an outlier and adds one.
        off += wild.shape(5000, 5000) != std::pair<uint16_t, uint16_t>{5000, 5000};
    }
    // A rate of 0.1 over 4000 reports gives 400, with a standard deviation near 19; the margin is
    // about four of those.
    EXPECT_NEAR(off, 400, 80);
}

TEST(SimOptions, Parse) {
    const struct {
        std::vector<std::string> args;
        bool ok;
        // Compared only in rows where ok is false; --help is one of them, as it yields no options
        // but ends with status 0.
        int exit_code;
    } cases[] = {
        {{}, true, 2},
        {{"--tags", "1,13,255", "--rate", "max"}, true, 2},
        {{"--corrupt=0.5", "--cr-lf", "1"}, true, 2},
        {{"--help"}, false, 0},
        {{"--corrupt", "1.5"}, false, 2},
        {{"--cr-lf"}, false, 2},
        {{"--tags", "256"}, false, 2},
        {{"--rate", "0"}, false, 2},
        {{"--bogus"}, false, 2},
        {{"--track", "cross:100:200:900:200:3:1.5", "--noise", "2", "--outliers", "0.01"}, true, 2},
        {{"--track", "jitter:500:200:27"}, true, 2},
        {{"--track", "cross:1:2:3:4:2.5:1"}, false, 2},
        {{"--track", "orbit:1:2"}, false, 2},
        {{"--noise", "-1"}, false, 2},
        {{"--outliers", "2"}, false, 2},
    };
    for (const auto& c : cases) {
        // The first argument stands for the program's name, as in main.
        std::vector<std::string> argv_strings{"positioning_master_sim"};
        argv_strings.insert(argv_strings.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        argv.reserve(argv_strings.size());
        for (auto& s : argv_strings) {
            // The pointers lead into argv_strings, which must not change or go away while argv is
            // in use.
            argv.push_back(s.data());
        }
        // A value no row expects, so a refusal that leaves the exit code unset is noticed.
        int exit_code = -1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto options =
            sim::parseOptions(static_cast<int>(argv.size()), argv.data(), exit_code);
        // Ends the capture begun above; gtest allows only one at a time per stream, so the next
        // row needs it closed.
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(options.has_value(), c.ok) << c.args.size() << " " << err;
        if (!c.ok) {
            EXPECT_EQ(exit_code, c.exit_code);
        }
    }
    int exit_code = 0;
    // Now the parsed values themselves, with the spaced and the = form mixed in one command line.
    std::vector<std::string> args{"sim", "--corrupt", "0.25", "--cr-lf=0.5", "--tags", "13,10"};
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (auto& s : args) {
        argv.push_back(s.data());
    }
    const auto options = sim::parseOptions(static_cast<int>(argv.size()), argv.data(), exit_code);
    ASSERT_TRUE(options);
    // 0.25 and 0.5 are exact in binary, so plain equality is enough.
    EXPECT_EQ(options->corrupt, 0.25);
    EXPECT_EQ(options->crlf, 0.5);
    // The tags keep the order they were given in and are not sorted.
    EXPECT_EQ(options->tags, (std::vector<int>{13, 10}));
}

}  // namespace
