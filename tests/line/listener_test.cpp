// The listener thread: frames written by the "device" on a real pseudo-terminal come out of the
// handler whole, one at a time, however the line splits them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "frames.h"
#include "output_capture.h"
#include "pty_pair.h"
#include "serial_port.h"

namespace {

using namespace test_support;

using namespace std::chrono_literals;

// An open port listening on the slave side of a fresh pseudo-terminal, with its output kept out
// of the test log.
class ListenerTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(port_.open(B115200));
        port_.startListening(log_.handler());
    }

    // Writes `bytes` and waits until the listener has read them all.
    void deliver(const Bytes& bytes) {
        pty_.write(bytes);
        ASSERT_TRUE(pty_.waitUntilDrained(10s));
    }

    PtyPair pty_;
    OutputCapture capture_;
    LineCollector& out_ = capture_.out;
    LineCollector& err_ = capture_.err;
    SerialPort port_{pty_.slavePath()};
    FrameLog log_;
};

TEST_F(ListenerTest, DeliversWhatEachWriteCompletes) {
    const Bytes report = reportFrame17();
    const Bytes long_report = reportFrame37();
    const Bytes write_response = withCrc(hex("01 10 00 3B 00 01"));
    const Bytes exception = withCrc(hex("01 90 02"));
    ASSERT_EQ(long_report.size(), 37u);

    const struct {
        const char* name;
        Bytes written;
        std::vector<Bytes> frames;
    } cases[] = {
        {"two frames in one write", concat({report, long_report}), {report, long_report}},
        {"8-byte write response", write_response, {write_response}},
        {"5-byte exception response", exception, {exception}},
        {"garbage before a frame", concat({hex("11 22 33 44 55 66 07"), report}), {report}},
        {"wrong CRC dropped, the frame behind it found",
         concat({hex("01 06 00 3B 00 04 00 00"), report}),
         {report}},
    };
    size_t delivered = 0;
    for (const auto& c : cases) {
        pty_.write(c.written);
        delivered += c.frames.size();
        ASSERT_TRUE(log_.waitForCount(delivered, 10s)) << c.name;
        const auto frames = log_.frames();
        EXPECT_EQ(std::vector<Bytes>(frames.end() - static_cast<ptrdiff_t>(c.frames.size()),
                                     frames.end()),
                  c.frames)
            << c.name;
    }
    ASSERT_TRUE(pty_.waitUntilDrained(10s));
    EXPECT_EQ(log_.frames().size(), delivered);
    // The dropped frame is counted in one line (the next one would come 10 s later at the
    // earliest), printed once the pass that dropped it has ended.
    ASSERT_TRUE(err_.wait_for_text(" failed the CRC check and were dropped.", 10s));
    const std::string err = err_.text();
    EXPECT_EQ(err.rfind("Warning: ", 0), 0u) << err;
    EXPECT_NE(err.find(" received frame(s) failed the CRC check and were dropped.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(ListenerTest, FrameSplitOverReads) {
    const Bytes report = reportFrame17();
    deliver(Bytes(report.begin(), report.begin() + 10));
    EXPECT_TRUE(log_.frames().empty());
    pty_.write(Bytes(report.begin() + 10, report.end()));
    ASSERT_TRUE(log_.waitForCount(1, 10s));
    EXPECT_EQ(log_.frames(), std::vector<Bytes>{report});
}

TEST_F(ListenerTest, FramesBehindAStalledStartComeOutAfterAPause) {
    // A left-over start that claims 37 bytes holds a whole frame behind it; a pause of the line
    // gets it searched and delivered, and what remains dropped.
    const Bytes write_response = withCrc(hex("01 10 00 3B 00 01"));
    deliver(concat({hex("01 03 20 00 00"), write_response}));
    ASSERT_TRUE(log_.waitForCount(1, 10s));
    EXPECT_EQ(log_.frames(), std::vector<Bytes>{write_response});
    std::this_thread::sleep_for(300ms);
    const Bytes report = reportFrame17();
    pty_.write(report);
    ASSERT_TRUE(log_.waitForCount(2, 10s));
    EXPECT_EQ(log_.frames(), (std::vector<Bytes>{write_response, report}));
}

TEST_F(ListenerTest, TheStartOfTheNextFrameWaitsForItsRest) {
    const Bytes first = reportFrame17();
    const Bytes second = reportFrame37();
    deliver(concat({first, Bytes(second.begin(), second.begin() + 5)}));
    ASSERT_TRUE(log_.waitForCount(1, 10s));
    EXPECT_EQ(log_.frames(), std::vector<Bytes>{first});
    pty_.write(Bytes(second.begin() + 5, second.end()));
    ASSERT_TRUE(log_.waitForCount(2, 10s));
    EXPECT_EQ(log_.frames(), (std::vector<Bytes>{first, second}));
}

TEST_F(ListenerTest, SecondStartKeepsTheFirstHandler) {
    FrameLog other;
    port_.startListening(other.handler());
    EXPECT_EQ(err_.text(), "Warning: Listener is already running.\n");
    const Bytes report = reportFrame17();
    pty_.write(report);
    ASSERT_TRUE(log_.waitForCount(1, 10s));
    EXPECT_TRUE(other.frames().empty());
}

TEST_F(ListenerTest, RestartBeginsWithAnEmptyBuffer) {
    const Bytes report = reportFrame17();
    deliver(Bytes(report.begin(), report.begin() + 5));
    port_.stopListening();
    FrameLog after;
    port_.startListening(after.handler());
    pty_.write(report);
    ASSERT_TRUE(after.waitForCount(1, 10s));
    EXPECT_EQ(after.frames(), std::vector<Bytes>{report});
    EXPECT_TRUE(log_.frames().empty());
}

TEST_F(ListenerTest, SilentLineIsQuietAndStopsPromptly) {
    // Long enough for the listener to wake from at least one idle wait.
    std::this_thread::sleep_for(1500ms);
    const auto before = std::chrono::steady_clock::now();
    port_.stopListening();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(log_.frames().empty());
    EXPECT_EQ(out_.text(), "Serial port " + pty_.slavePath() + " opened successfully.\n");
    EXPECT_EQ(err_.text(), "");
}

TEST_F(ListenerTest, HungUpLineEndsTheListenerWithAReadError) {
    pty_.closeMaster();
    ASSERT_TRUE(err_.wait_for_text("Error: read() failed. - ", 10s));
    // The ended thread is not joined until stopListening: a new start is refused meanwhile.
    port_.startListening(log_.handler());
    port_.stopListening();
    EXPECT_TRUE(port_.isOpen());
    // The reason depends on what the listener met first: the hang-up, or a read failing on it.
    const std::vector<std::string> failed_read = {
        "Error: read() failed. - the line was hung up",
        "Error: read() failed. - " + std::string(std::strerror(EIO))};
    ASSERT_EQ(err_.lines().size(), 2u) << err_.text();
    EXPECT_THAT(failed_read, testing::Contains(err_.lines()[0]));
    EXPECT_EQ(err_.lines()[1], "Warning: Listener is already running.");
}

TEST(Listener, EmptyHandlerCutsAndDropsFrames) {
    PtyPair pty;
    OutputCapture capture;
    auto& err = capture.err;
    SerialPort port(pty.slavePath());
    ASSERT_TRUE(port.open(B115200));
    port.startListening({});
    const Bytes report = reportFrame17();
    pty.write(concat({report, report, report}));
    ASSERT_TRUE(pty.waitUntilDrained(10s));
    port.close();
    EXPECT_EQ(err.text(), "");
}

}  // namespace
