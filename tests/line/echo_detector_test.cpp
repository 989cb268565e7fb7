// The echo check on byte streams: the gateway's frame coming back found however the reads cut
// it, with noise and report frames around it, and the frame's last byte value inside reports
// taken for no echo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "device_protocol.h"
#include "frames.h"
#include "serial_port.h"

namespace {

using namespace test_support;

// The reads of `stream`: cut at each of `cuts` (ascending offsets).
std::vector<Bytes> cutAt(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    std::vector<Bytes> reads;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        reads.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                           stream.begin() + static_cast<std::ptrdiff_t>(cut));
        from = cut;
    }
    reads.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end());
    return reads;
}

std::size_t echoesIn(const Bytes& sent, const std::vector<Bytes>& reads) {
    EchoDetector detector;
    detector.sent(sent);
    std::size_t echoes = 0;
    for (const Bytes& read : reads) {
        echoes += detector.feed(read.data(), read.size());
    }
    return echoes;
}

// A report frame of tag 3 with `value` in both bytes of X and Y.
Bytes reportHolding(uint8_t value) {
    const auto word = static_cast<uint16_t>(value << 8 | value);
    return reportFrame(3, word, word);
}

TEST(EchoDetector, FindsTheSentFrameWhereverTheReadsCutTheStream) {
    const Bytes start = withCrc(device_protocol::kStartCommand);
    const uint8_t last = start.back();
    const Bytes almost(start.begin(), start.end() - 1);
    const Bytes last_changed = concat({almost, {static_cast<uint8_t>(last ^ 0xFF)}});
    const Bytes noise = hex("FF 00 01 7E");
    const struct {
        const char* name;
        Bytes stream;
        std::size_t echoes;
    } cases[] = {
        {"alone", start, 1},
        {"inside noise", concat({noise, start, noise}), 1},
        {"between reports", concat({reportFrame(1, 2, 3), start, reportFrame(4, 5, 6)}), 1},
        {"twice back to back", concat({start, start}), 2},
        {"behind its own first bytes", concat({almost, start}), 1},
        {"its last byte value inside reports", concat({reportHolding(last), reportHolding(last)}),
         0},
        {"behind a report holding its last byte value", concat({reportHolding(last), start}), 1},
        {"the last byte lost", concat({almost, noise}), 0},
        {"the last byte wrong", concat({last_changed, noise}), 0},
        {"its last byte value alone, many times", Bytes(40, last), 0},
        {"the first byte lost", Bytes(start.begin() + 1, start.end()), 0},
    };
    for (const auto& c : cases) {
        const std::size_t size = c.stream.size();
        EXPECT_EQ(echoesIn(start, {c.stream}), c.echoes) << c.name << ": one read";
        std::vector<std::size_t> every_byte;
        for (std::size_t k = 1; k < size; ++k) {
            every_byte.push_back(k);
        }
        EXPECT_EQ(echoesIn(start, cutAt(c.stream, every_byte)), c.echoes)
            << c.name << ": byte by byte";
        for (std::size_t first = 0; first <= size; ++first) {
            for (std::size_t second = first; second <= size; ++second) {
                EXPECT_EQ(echoesIn(start, cutAt(c.stream, {first, second})), c.echoes)
                    << c.name << ": cut at " << first << " and " << second;
            }
        }
    }
}

TEST(EchoDetector, CountsNothingBeforeAFrameWasSentAndForgetsAnEchoBegunBeforeTheNext) {
    const Bytes start = withCrc(device_protocol::kStartCommand);
    const Bytes stop = withCrc(device_protocol::kStopCommand);
    EchoDetector detector;
    EXPECT_EQ(detector.feed(start.data(), start.size()), 0U) << "nothing sent yet";

    detector.sent(start);
    const std::size_t half = start.size() / 2;
    EXPECT_EQ(detector.feed(start.data(), half), 0U);
    detector.sent(start);  // sent again: the bytes before belong to no echo of it
    EXPECT_EQ(detector.feed(start.data() + half, start.size() - half), 0U);

    detector.sent(stop);
    EXPECT_EQ(detector.feed(start.data(), start.size()), 0U) << "the frame sent before";
    EXPECT_EQ(detector.feed(stop.data(), stop.size()), 1U);
}

TEST(EchoDetector, FindsAOneByteFrameAtEachOfItsBytes) {
    EchoDetector detector;
    detector.sent({0x05});
    const Bytes stream = hex("05 05 01 05");
    EXPECT_EQ(detector.feed(stream.data(), stream.size()), 3U);
}

// The reads searched for an echo: none before a frame is sent, then those within the window of
// the first read after each send.
TEST(EchoWindow, SearchesTheReadsJustAfterEachSend) {
    using Clock = EchoWindow::Clock;
    using std::chrono::milliseconds;
    const Clock::time_point t0{std::chrono::hours(1)};
    const auto at = [&](int ms) { return t0 + milliseconds(ms); };
    const int window =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(EchoWindow::kWindow).count());
    // A step: a send (sent true, no read), or a read at `ms` and whether it is searched.
    const struct Step {
        bool sent;
        int ms;
        bool searched;
    } kSend{true, 0, false};
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing sent", {{false, 0, false}, {false, 10, false}}},
        {"reads after a send", {kSend, {false, 0, true}, {false, window - 1, true}}},
        {"the window closes", {kSend, {false, 5, true}, {false, 5 + window, false}}},
        // The window runs from the first read after the send, however long the line was quiet.
        {"a late first read", {kSend, {false, 10 * window, true}, {false, 11 * window - 1, true}}},
        {"a send opens it again",
         {kSend, {false, 0, true}, {false, window, false}, kSend, {false, window + 1, true}}},
    };
    for (const auto& c : cases) {
        EchoWindow echo_window;
        size_t step_number = 0;
        for (const Step& step : c.steps) {
            ++step_number;
            if (step.sent) {
                echo_window.sent();
                continue;
            }
            EXPECT_EQ(echo_window.searches(at(step.ms)), step.searched)
                << c.name << ", step " << step_number;
        }
    }
}

}  // namespace
