// The wire arithmetic of the serial link (CRC, length rule) and the cutting of the received
// byte stream into frames, driven directly without a device or a thread.
#include <gtest/gtest.h>

#include <random>

#include "frames.h"
#include "serial_port.h"

namespace {

using namespace test_support;

TEST(Crc16, ModbusVectors) {
    const struct {
        std::string bytes;
        uint16_t crc;
    } cases[] = {
        {"", 0xFFFF},
        {"01 10 00 3B 00 01 02 00 04", 0x18A3},  // start command
        {"01 10 00 3B 00 01 02 00 00", 0xDBA2},  // stop command
        {"31 32 33 34 35 36 37 38 39", 0x4B37},  // "123456789", the CRC-16/MODBUS check value
    };
    for (const auto& c : cases) {
        const Bytes data = hex(c.bytes);
        EXPECT_EQ(SerialPort::crc16(data.data(), data.size()), c.crc) << c.bytes;
    }
}

// The table-driven CRC against the definition, one bit at a time, over every length up to
// three times the eight bytes it takes at once.
TEST(Crc16, MatchesTheBitwiseDefinition) {
    const auto bitwise = [](const Bytes& data) {
        uint16_t crc = 0xFFFF;
        for (uint8_t byte : data) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                : static_cast<uint16_t>(crc >> 1);
            }
        }
        return crc;
    };
    std::mt19937 rng(3);
    for (size_t len = 0; len <= 24; ++len) {
        for (int round = 0; round < 20; ++round) {
            Bytes data(len);
            for (uint8_t& b : data) {
                b = static_cast<uint8_t>(rng());
            }
            EXPECT_EQ(SerialPort::crc16(data.data(), data.size()), bitwise(data)) << len;
        }
    }
}

TEST(ParseMessageLength, LengthRule) {
    const struct {
        std::string buffer;
        size_t length;
    } cases[] = {
        {"", 0},
        {"01", 0},
        {"01 83", 5},  // exception response: known from two bytes
        {"01 80", 5},
        {"01 FF 02 00 00 00 00 00 00 00", 5},
        {"01 03", 0},  // read response: the count is not there yet
        {"01 04", 0},
        {"01 03 0C", 17},  // known before the data has arrived
        {"01 04 0C", 17},
        {"01 03 FF", 260},
        {"01 03 00", 5},
        {"01 10", 0},
        {"01 10 00", 8},
        {"01 10 FF", 8},
        {"01 06 7A", 8},
        {"01 01 00 00 00 00 00 00 00 00", 0},  // function codes the rule does not know
        {"01 02 00 00 00 00 00 00 00 00", 0},
        {"01 05 00 00 00 00 00 00 00 00", 0},
        {"01 0F 00 00 00 00 00 00 00 00", 0},
        {"01 17 00 00 00 00 00 00 00 00", 0},
        {"FF 03 02", 7},  // the unit address plays no part
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseMessageLength(hex(c.buffer)), c.length) << c.buffer;
    }
}

struct ReassemblyCase {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> frames;
    size_t left;  // bytes still waiting for the rest of their frame
    // Delimited frames whose CRC was wrong: none, or at least this many (the rest of a rejected
    // frame may hold more candidate starts, each rejected in turn).
    uint64_t dropped = 0;
};

TEST(FrameReassembler, CutsFramesByTheLengthRule) {
    const Bytes report = reportFrame17();
    const Bytes write_response = withCrc(hex("01 10 00 3B 00 01"));
    const Bytes exception = withCrc(hex("01 90 02"));
    const Bytes bad_crc = hex("01 06 00 3B 00 04 00 00");
    Bytes body_changed = report;
    body_changed[14] ^= 0x01;  // X changed, the old CRC kept
    const Bytes head(report.begin(), report.begin() + 10);
    const Bytes tail(report.begin() + 10, report.end());

    const ReassemblyCase cases[] = {
        {"one frame", {report}, {report}, 0},
        {"two frames in one read", {concat({report, write_response})}, {report, write_response}, 0},
        {"one frame over two reads", {head, tail}, {report}, 0},
        {"one byte at a time", {}, {report}, 0},  // reads filled in below
        {"frame and the start of the next", {concat({report, head})}, {report}, head.size()},
        {"write response", {write_response}, {write_response}, 0},
        {"exception response", {exception}, {exception}, 0},
        // What is left may still begin a frame whose bytes have not come yet.
        {"wrong CRC dropped", {bad_crc}, {}, 4, 1},
        {"changed body with its old CRC dropped", {body_changed}, {}, 3, 1},
        {"frame right behind a bad one is found at once",
         {concat({body_changed, report})},
         {report},
         0,
         1},
        {"frame right behind noise claiming a long frame",
         {concat({hex("01 03 08"), report, write_response})},
         {report, write_response},
         0,
         1},
        {"empty read register response", {hex("01 03 00 20 F0")}, {hex("01 03 00 20 F0")}, 0},
        {"garbage before a frame", {concat({hex("11 22 33 44 55 66 07"), report})}, {report}, 0},
        {"garbage split from the frame", {hex("11 22 33"), hex("44 55"), report}, {report}, 0},
        {"unknown function code dropped",
         {concat({hex("01 02 00 00 00 00"), report})},
         {report},
         0},
        {"started in the middle of a frame",
         {concat({Bytes(tail.begin() + 1, tail.end() - 2), report})},
         {report},
         0},
        {"two bytes wait for the count", {hex("01 03")}, {}, 2},
        {"a lone byte waits for its successor", {hex("55")}, {}, 1},
        {"only the last unknown byte is kept", {hex("55 66 77")}, {}, 1},
    };
    for (ReassemblyCase c : cases) {
        if (c.reads.empty()) {
            for (uint8_t byte : report) {
                c.reads.push_back({byte});
            }
        }
        FrameReassembler reassembler;
        std::vector<Bytes> frames;
        for (const Bytes& read : c.reads) {
            reassembler.feed(read.data(), read.size(),
                             [&](const Bytes& frame) { frames.push_back(frame); });
        }
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(reassembler.buffered(), c.left) << c.name;
        if (c.dropped == 0) {
            EXPECT_EQ(reassembler.droppedFrames(), 0u) << c.name;
        } else {
            EXPECT_GE(reassembler.droppedFrames(), c.dropped) << c.name;
        }
    }
}

TEST(FrameReassembler, FlushStalledFindsTheFramesInsideAClaim) {
    const Bytes report = reportFrame17();
    const Bytes write_response = withCrc(hex("01 10 00 3B 00 01"));
    const struct {
        const char* name;
        Bytes pending;
        std::vector<Bytes> frames;
    } cases[] = {
        {"nothing pending", {}, {}},
        {"a lone start", hex("01 03 20 00"), {}},
        {"two frames inside a long claim",
         concat({hex("01 03 FF 00"), report, write_response}),
         {report, write_response}},
        {"a frame and the start of another", concat({report, hex("01 03 0C 00 00")}), {report}},
    };
    for (const auto& c : cases) {
        FrameReassembler reassembler;
        std::vector<Bytes> frames;
        const auto keep = [&](const Bytes& frame) { frames.push_back(frame); };
        reassembler.feed(c.pending.data(), c.pending.size(), keep);
        reassembler.flushStalled(keep);
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(reassembler.buffered(), 0u) << c.name;
    }
}

TEST(FrameReassembler, EmptyHandlerCutsAndDrops) {
    const Bytes report = reportFrame17();
    const Bytes stream = concat({report, report, Bytes(report.begin(), report.begin() + 4)});
    FrameReassembler reassembler;
    reassembler.feed(stream.data(), stream.size(), {});
    EXPECT_EQ(reassembler.buffered(), 4u);

    // The frame completed after the dropped ones still comes out whole.
    std::vector<Bytes> frames;
    reassembler.feed(report.data() + 4, report.size() - 4,
                     [&](const Bytes& frame) { frames.push_back(frame); });
    EXPECT_EQ(frames, std::vector<Bytes>{report});
}

// A report frame in which no byte after the function code could be taken for a function code
// the length rule knows, so a stream of it has a single place where frames can start.
Bytes cleanReportFrame() {
    return hex(
        "01 03 20 00 00 00 00 00 05 00 01 00 00 01 2C 02 58 00 00 00 00 00 00 00 00 00 00 00 00"
        " 00 00 00 00 00 05 77 64");
}

TEST(FrameReassembler, NoiseStaysBoundedAndTheStreamRelocks) {
    const Bytes frame = cleanReportFrame();
    ASSERT_EQ(frame, withCrc(Bytes(frame.begin(), frame.end() - 2)));

    for (unsigned seed = 1; seed <= 50; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_int_distribution<size_t> read_size(1, 256);

        FrameReassembler reassembler;
        size_t noise_frames = 0;
        for (int read = 0; read < 200; ++read) {
            Bytes noise(read_size(rng));
            for (uint8_t& b : noise) {
                b = static_cast<uint8_t>(byte(rng));
            }
            reassembler.feed(noise.data(), noise.size(), [&](const Bytes&) { ++noise_frames; });
            ASSERT_LE(reassembler.buffered(), FrameReassembler::kMaxBuffered) << "seed " << seed;
            ASSERT_LT(reassembler.buffered(), FrameReassembler::kMaxFrameLength);
        }
        // Random bytes pass the CRC check about once in 65,536 candidates.
        EXPECT_LE(noise_frames, 1u) << "seed " << seed;
        EXPECT_GT(reassembler.droppedFrames(), 0u);

        // The device streams on: a noise "frame" at the front is rejected once its bytes are
        // there, and every frame of the stream comes out whole, none lost.
        const size_t repeats = 20;
        std::vector<Bytes> frames;
        for (size_t i = 0; i < repeats; ++i) {
            reassembler.feed(frame.data(), frame.size(),
                             [&](const Bytes& f) { frames.push_back(f); });
        }
        ASSERT_GE(frames.size(), repeats - 1) << "seed " << seed;
        size_t good = 0;
        for (const Bytes& f : frames) {
            good += f == frame ? 1 : 0;
        }
        EXPECT_GE(good, repeats - 1) << "seed " << seed;
        EXPECT_LT(reassembler.buffered(), FrameReassembler::kMaxFrameLength);
    }
}

TEST(FrameReassembler, OneHugeReadStaysUnderTheCap) {
    // Unknown function codes everywhere except one recognised start per kilobyte.
    Bytes noise(std::size_t{100} * 1024, 0x55);
    size_t starts = 0;
    for (size_t i = 1000; i + 260 <= noise.size(); i += 1024, ++starts) {
        noise[i + 1] = 0x03;
        noise[i + 2] = 0xFF;  // a 260-byte "frame"
    }
    FrameReassembler reassembler;
    size_t frames = 0;
    reassembler.feed(noise.data(), noise.size(), [&](const Bytes&) { ++frames; });
    EXPECT_LE(reassembler.buffered(), FrameReassembler::kMaxBuffered);
    EXPECT_EQ(frames, 0u);
    EXPECT_GE(reassembler.droppedFrames(), starts);

    const Bytes report = reportFrame17();
    std::vector<Bytes> delivered;
    reassembler.feed(report.data(), report.size(), [&](const Bytes& f) { delivered.push_back(f); });
    EXPECT_EQ(delivered, std::vector<Bytes>{report});
}

// What the health message reports of the line: every frame broken on the line is one CRC error
// however many frame starts the search then tries inside its bytes, and every byte not delivered
// in a frame is a dropped byte; the same whether the bytes come at once or one by one.
TEST(FrameReassembler, CountsBrokenFramesAndDroppedBytesExactly) {
    const Bytes good = reportFrame(5, 300, 200);  // 19 bytes
    Bytes bad = good;
    bad.back() ^= 0x5A;
    const Bytes noise = hex("00 55 22 7E 00 00 55 22 7E 00 11 22");
    const Bytes half(good.begin(), good.begin() + 9);
    const auto repeated = [](const Bytes& frame, int times) {
        Bytes all;
        for (int k = 0; k < times; ++k) {
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return all;
    };
    const struct {
        const char* name;
        Bytes stream;
        size_t frames;
        uint64_t crc_errors;
        uint64_t dropped_bytes;
    } cases[] = {
        {"good frames only", repeated(good, 3), 3, 0, 0},
        {"37 broken frames, then a good one", concat({repeated(bad, 37), good}), 1, 37,
         uint64_t{37} * 19},
        {"37 broken frames at the end", concat({good, repeated(bad, 37)}), 1, 37,
         uint64_t{37} * 19},
        {"noise before a frame", concat({noise, good}), 1, 0, noise.size()},
        {"a broken frame right before a good one", concat({bad, good}), 1, 1, 19},
        // Cut short by the next frame, half a frame is what noise is: bytes dropped before a
        // frame start.
        {"half a frame, then a good one", concat({half, good}), 1, 0, half.size()},
        {"noise, broken and good mixed", concat({noise, bad, good, noise, bad, bad, good}), 2, 3,
         2 * noise.size() + size_t{3} * 19},
    };
    for (const auto& c : cases) {
        // Reads of a frame's size: a read that begins at a frame is cut without being buffered.
        for (const size_t read_size : {c.stream.size(), size_t{1}, size_t{7}, size_t{19}}) {
            FrameReassembler reassembler;
            size_t frames = 0;
            const auto handler = [&](const Bytes&) { ++frames; };
            for (size_t at = 0; at < c.stream.size(); at += read_size) {
                reassembler.feed(c.stream.data() + at, std::min(read_size, c.stream.size() - at),
                                 handler);
            }
            reassembler.flushStalled(handler);  // the line pauses at the end of the session
            const std::string what =
                std::string(c.name) + ", reads of " + std::to_string(read_size);
            EXPECT_EQ(frames, c.frames) << what;
            EXPECT_EQ(reassembler.crcErrors(), c.crc_errors) << what;
            EXPECT_EQ(reassembler.droppedBytes(), c.dropped_bytes) << what;
        }
    }
}

// The counts a field report is read by, from byte sequences with pauses between them: an
// intact frame counts nothing, a broken one one CRC error, noise between intact frames only
// its bytes, a pause inside a frame one cut frame; exact, whatever the size of the reads.
TEST(FrameReassembler, CountsTheLinesEventsExactly) {
    const Bytes good = reportFrame(5, 300, 200);  // 19 bytes
    Bytes bad = good;
    bad[8] ^= 0x10;
    const Bytes head(good.begin(), good.begin() + 11);
    // Noise of the kinds a line picks up: bytes that start no frame, bytes that look like an
    // exception response (5 bytes) of another unit, bytes that claim a long report.
    const Bytes plain_noise = hex("00 55 22 7E 11");
    const Bytes exception_noise = hex("07 9F 11 22 33 44 55");
    const Bytes claiming_noise = hex("01 03 40 00");
    const Bytes kPause;  // a pause on the line between the pieces
    const struct {
        const char* name;
        std::vector<Bytes> pieces;
        size_t frames;
        uint64_t crc_errors;
        uint64_t cut_frames;
        uint64_t dropped_bytes;
    } cases[] = {
        {"intact", {concat({good, good})}, 2, 0, 0, 0},
        {"one broken between intact", {concat({good, bad, good})}, 2, 1, 0, 19},
        {"seven broken in a row",
         {concat({bad, bad, bad, bad, bad, bad, bad, good})},
         1,
         7,
         0,
         uint64_t{7} * 19},
        {"broken, then the line pauses", {concat({good, bad}), kPause}, 1, 1, 0, 19},
        {"broken, then noise, then intact",
         {concat({good, bad, plain_noise, good})},
         2,
         1,
         0,
         19 + 5},
        {"before any good frame: broken, noise, intact",
         {concat({bad, plain_noise, good})},
         1,
         0,
         0,
         19 + 5},
        {"plain noise between intact", {concat({good, plain_noise, good})}, 2, 0, 0, 5},
        {"exception-like noise between intact",
         {concat({good, exception_noise, good})},
         2,
         0,
         0,
         7},
        // The frame behind waits inside the claim until the line pauses.
        {"noise claiming a long frame between intact",
         {concat({good, claiming_noise, good}), kPause},
         2,
         0,
         0,
         4},
        {"a pause in the middle of a frame", {concat({good, head}), kPause, good}, 2, 0, 1, 11},
        {"a pause in the middle, then a broken one",
         {head, kPause, concat({bad, good})},
         1,
         1,
         1,
         11 + 19},
        {"noise, broken, cut and intact",
         {concat({plain_noise, bad, good, exception_noise, bad, head}), kPause, good},
         2,
         2,
         1,
         5 + 19 + 7 + 19 + 11},
    };
    for (const auto& c : cases) {
        for (const size_t read_size : {size_t{0}, size_t{1}, size_t{7}, size_t{19}}) {
            FrameReassembler reassembler;
            size_t frames = 0;
            const auto handler = [&](const Bytes&) { ++frames; };
            for (const Bytes& piece : c.pieces) {
                if (piece.empty()) {
                    reassembler.flushStalled(handler);
                    continue;
                }
                const size_t step = read_size == 0 ? piece.size() : read_size;
                for (size_t at = 0; at < piece.size(); at += step) {
                    reassembler.feed(piece.data() + at, std::min(step, piece.size() - at), handler);
                }
            }
            const std::string what = std::string(c.name) + ", reads of " +
                                     (read_size == 0 ? "whole pieces" : std::to_string(read_size));
            EXPECT_EQ(frames, c.frames) << what;
            EXPECT_EQ(reassembler.crcErrors(), c.crc_errors) << what;
            EXPECT_EQ(reassembler.cutFrames(), c.cut_frames) << what;
            EXPECT_EQ(reassembler.droppedBytes(), c.dropped_bytes) << what;
        }
    }
}

}  // namespace
