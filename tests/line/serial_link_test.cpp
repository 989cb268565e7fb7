// Supervision of the line: the start command, its repetition while the device is silent, and
// the reopening of a lost port, against real pseudo-terminals behind a path that can be
// pointed at a new one (as a USB adapter's device node comes back).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "device_protocol.h"
#include "frames.h"
#include "output_capture.h"
#include "pty_pair.h"
#include "serial_link.h"

namespace {

using namespace test_support;

using namespace std::chrono_literals;

const Bytes kStartOnTheLine = withCrc(device_protocol::kStartCommand);

Bytes reportFor(uint8_t tag) {
    Bytes frame(17, 0);
    frame[0] = 0x01;
    frame[1] = 0x03;
    frame[2] = 14;
    frame[device_protocol::kTagOffset] = tag;
    frame[device_protocol::kValidFlagOffset] = 0x01;
    return withCrc(frame);
}

// Ticks `link` until `done()` or the deadline.
template <typename Done>
bool tickUntil(SerialLink& link, Done done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        link.tick();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class SerialLinkTest : public testing::Test {
  protected:
    void SetUp() override {
        link_path_ = std::filesystem::temp_directory_path() /
                     ("serial-link-test-" + std::to_string(getpid()) + "-" +
                      testing::UnitTest::GetInstance()->current_test_info()->name());
        plug();
        port_ = std::make_unique<SerialPort>(link_path_.string());
        ASSERT_TRUE(port_->open(B115200));
    }
    void TearDown() override {
        link_.reset();
        port_.reset();
        std::filesystem::remove(link_path_);
    }

    // A new pseudo-terminal behind the path.
    void plug() {
        pty_ = std::make_unique<PtyPair>();
        std::filesystem::remove(link_path_);
        std::filesystem::create_symlink(pty_->slavePath(), link_path_);
    }
    void unplug() {
        pty_->closeMaster();
        std::filesystem::remove(link_path_);
    }

    void makeLink(std::chrono::milliseconds silence) {
        SerialLinkSettings settings;
        settings.silence = silence;
        settings.reopen_interval = 50ms;
        link_ = std::make_unique<SerialLink>(
            *port_, frames_.handler(), settings,
            [this](SerialStatus status) { statuses_.push_back(status); });
        link_->startListening();
    }

    OutputCapture capture_;
    LineCollector& out_ = capture_.out;
    LineCollector& err_ = capture_.err;
    std::filesystem::path link_path_;
    std::unique_ptr<PtyPair> pty_;
    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<SerialLink> link_;
    FrameLog frames_;
    std::vector<SerialStatus> statuses_;
};

TEST_F(SerialLinkTest, StartCommandLineAndStreaming) {
    makeLink(10s);
    EXPECT_EQ(link_->status(), SerialStatus::opening);
    ASSERT_TRUE(link_->sendStartCommand());
    EXPECT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);
    EXPECT_EQ(out_.text().find("已发送连续读取指令到串口设备。\n") != std::string::npos, true);

    pty_->write(reportFor(3));
    ASSERT_TRUE(frames_.waitForCount(1, 10s));
    ASSERT_TRUE(tickUntil(*link_, [&] { return link_->status() == SerialStatus::streaming; }));
    EXPECT_EQ(statuses_, std::vector<SerialStatus>{SerialStatus::streaming});
}

TEST_F(SerialLinkTest, FailedStartCommandPrintsAnErrorInsteadOfSuccess) {
    makeLink(10s);
    pty_->closeMaster();
    EXPECT_FALSE(link_->sendStartCommand());
    EXPECT_EQ(out_.text().find("已发送连续读取指令到串口设备。"), std::string::npos);
    EXPECT_NE(err_.text().find("错误：连续读取指令未能发送到串口设备。\n"), std::string::npos);
}

TEST_F(SerialLinkTest, SilenceSendsTheStartCommandAgainUntilReportsCome) {
    makeLink(100ms);
    ASSERT_TRUE(link_->sendStartCommand());
    ASSERT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);
    // Silent: the command again, with one line each time, and the status says so.
    for (int repeat = 0; repeat < 2; ++repeat) {
        Bytes again;
        ASSERT_TRUE(tickUntil(*link_, [&] {
            const Bytes got = pty_->read(kStartOnTheLine.size(), 20ms);
            again.insert(again.end(), got.begin(), got.end());
            return again.size() >= kStartOnTheLine.size();
        }));
        EXPECT_EQ(again, kStartOnTheLine);
    }
    EXPECT_EQ(link_->status(), SerialStatus::silent);
    const std::string out = out_.text();
    size_t lines = 0;
    for (size_t at = 0;
         (at = out.find("秒内没有发送有效报告，重新发送连续读取指令。", at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_GE(lines, 2u);
    // The device answers the write (8 bytes, not a report) and then reports again.
    pty_->write(withCrc(hex("01 10 00 3B 00 01")));
    pty_->write(reportFor(4));
    ASSERT_TRUE(tickUntil(*link_, [&] { return link_->status() == SerialStatus::streaming; }));
    EXPECT_EQ(statuses_,
              (std::vector<SerialStatus>{SerialStatus::silent, SerialStatus::streaming}));
}

TEST_F(SerialLinkTest, ASilenceOfZeroNeverRepeatsTheStartCommand) {
    makeLink(0ms);
    ASSERT_TRUE(link_->sendStartCommand());
    ASSERT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);
    // Silent for a while: nothing more goes out, nothing is said, the status stays.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    Bytes more;
    while (std::chrono::steady_clock::now() < until) {
        link_->tick();
        const Bytes got = pty_->read(1, 20ms);
        more.insert(more.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(link_->status(), SerialStatus::opening);
    EXPECT_EQ(out_.text().find("秒内没有发送有效报告"), std::string::npos);
    // Reports make it streaming, and a silence after them changes nothing.
    pty_->write(reportFor(4));
    ASSERT_TRUE(tickUntil(*link_, [&] { return link_->status() == SerialStatus::streaming; }));
    for (int i = 0; i < 10; ++i) {
        link_->tick();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(link_->status(), SerialStatus::streaming);
    EXPECT_TRUE(pty_->read(1, 50ms).empty());
    EXPECT_EQ(statuses_, std::vector<SerialStatus>{SerialStatus::streaming});
}

TEST_F(SerialLinkTest, LostLineIsReopenedQuietlyAndStartedAgain) {
    makeLink(10s);
    ASSERT_TRUE(link_->sendStartCommand());
    ASSERT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);

    unplug();
    ASSERT_TRUE(tickUntil(*link_, [&] { return link_->status() == SerialStatus::lost; }));
    EXPECT_FALSE(port_->isOpen());
    // Several attempts on a path that is not there: no line for any of them.
    for (int i = 0; i < 10; ++i) {
        link_->tick();
        std::this_thread::sleep_for(20ms);
    }
    plug();
    ASSERT_TRUE(tickUntil(*link_, [&] { return link_->status() == SerialStatus::opening; }));
    EXPECT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);
    pty_->write(reportFor(5));
    ASSERT_TRUE(tickUntil(*link_, [&] { return link_->status() == SerialStatus::streaming; }));

    const std::string path = link_path_.string();
    // The reason depends on what the listener met first: the hang-up, or a read failing on it.
    const std::vector<std::string> failed_read = {
        "Error: read() failed. - the line was hung up",
        "Error: read() failed. - " + std::string(std::strerror(EIO))};
    ASSERT_EQ(err_.lines().size(), 2u) << err_.text();
    EXPECT_THAT(failed_read, testing::Contains(err_.lines()[0]));
    EXPECT_EQ(err_.lines()[1],
              "错误：串口 " + path + " 的连接已中断，关闭串口，每秒尝试重新打开。");
    const std::string out = out_.text();
    EXPECT_NE(out.find("Serial port " + path + " closed.\nSerial port " + path +
                       " opened successfully.\n已发送连续读取指令到串口设备。\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(statuses_, (std::vector<SerialStatus>{SerialStatus::lost, SerialStatus::opening,
                                                    SerialStatus::streaming}));
}

TEST_F(SerialLinkTest, StoppedLinkDoesNothing) {
    makeLink(10ms);
    link_->stop();
    unplug();
    std::this_thread::sleep_for(50ms);
    link_->tick();
    EXPECT_EQ(link_->status(), SerialStatus::opening);
    EXPECT_TRUE(statuses_.empty());
}

// A device that refuses the start command, and one that echoes it: each is named in a line, not
// left to show as a silence or as failed CRCs.
TEST_F(SerialLinkTest, AnExceptionResponseAndAnEchoAreNamed) {
    makeLink(10s);
    ASSERT_TRUE(link_->sendStartCommand());
    EXPECT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);
    pty_->write(withCrc(hex("01 90 04")));
    EXPECT_TRUE(
        err_.wait_for_line("错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：异常码 "
                           "04（slave device failure，从站设备故障）。"));

    ASSERT_TRUE(link_->sendStartCommand());
    EXPECT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);
    pty_->write(kStartOnTheLine);
    EXPECT_TRUE(err_.wait_for_text("警告：串口设备把网关发出的指令原样回送（回显）"));
    EXPECT_EQ(link_->status(), SerialStatus::opening) << "neither is a report";
}

// A listener started again (the line reopened) still knows the command sent before it: its
// echo is named.
TEST_F(SerialLinkTest, AnEchoOfACommandSentBeforeTheListenerStartedAgainIsNamed) {
    makeLink(10s);
    ASSERT_TRUE(link_->sendStartCommand());
    EXPECT_EQ(pty_->read(kStartOnTheLine.size(), 10s), kStartOnTheLine);
    pty_->write(reportFor(3));  // read by the first listener, which takes the command over
    ASSERT_TRUE(frames_.waitForCount(1, 10s));
    port_->stopListening();
    link_->startListening();
    pty_->write(kStartOnTheLine);
    EXPECT_TRUE(err_.wait_for_text("警告：串口设备把网关发出的指令原样回送（回显）"));
}

TEST(SerialLinkSettings, StatusNames) {
    EXPECT_STREQ(serialStatusName(SerialStatus::opening), "opening");
    EXPECT_STREQ(serialStatusName(SerialStatus::streaming), "streaming");
    EXPECT_STREQ(serialStatusName(SerialStatus::silent), "silent");
    EXPECT_STREQ(serialStatusName(SerialStatus::lost), "lost");
}

}  // namespace
