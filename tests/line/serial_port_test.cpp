// Opening, configuring, writing and closing the serial port, against a real pseudo-terminal
// standing in for the positioning master.
#include <dirent.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "frames.h"
#include "output_capture.h"
#include "pty_pair.h"
#include "serial_port.h"

namespace {

using namespace test_support;

using namespace std::chrono_literals;

// Both commands are written without their CRC, because `send()` appends it: these 9 bytes become
// 11 on the line. They differ only in the last byte, 04 to start and 00 to stop.
const Bytes kStartCommand = hex("01 10 00 3B 00 01 02 00 04");
const Bytes kStopCommand = hex("01 10 00 3B 00 01 02 00 00");

// The expected lines carry their newline, so a test can join them and compare the whole captured
// text; a missing, repeated or reordered line then fails the comparison.
std::string opened(const std::string& path) {
    return "Serial port " + path + " opened successfully.\n";
}
std::string closed(const std::string& path) {
    return "Serial port " + path + " closed.\n";
}
const std::string kNotOpen = "Error: Port is not open. Cannot send data.\n";

// Counts the entries of /proc/self/fd. The result also includes ".", ".." and the descriptor that
// `opendir` itself holds, so it is too high as an absolute number; only comparing two calls is
// meaningful, since both carry the same surplus. If the directory cannot be opened the count is 0.
size_t openDescriptorCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

TEST(SerialPort, SendPutsTheFrameAndItsCrcOnTheLine) {
    const struct {
        const char* name;
        Bytes data;
        // The exact bytes expected at the other end, with the low byte of the CRC first. With no
        // data the CRC keeps its Modbus starting value, FFFF, so an empty `send()` still puts two
        // bytes on the line.
        Bytes wire;
    } cases[] = {
        {"start command", kStartCommand, hex("01 10 00 3B 00 01 02 00 04 A3 18")},
        {"stop command", kStopCommand, hex("01 10 00 3B 00 01 02 00 00 A2 DB")},
        {"nothing but the CRC", {}, hex("FF FF")},
    };
    for (const auto& c : cases) {
        // Each case gets its own terminal, so surplus bytes from one case cannot be read as the
        // start of the next.
        PtyPair pty;
        OutputCapture capture;
        auto& err = capture.err;
        SerialPort port(pty.slavePath());
        ASSERT_TRUE(port.open(B115200));
        EXPECT_TRUE(port.send(c.data)) << c.name;
        EXPECT_EQ(pty.read(c.wire.size(), 10s), c.wire) << c.name;
        // The read above stops at the expected length and would not notice extra output; asking
        // for one more byte for 100 ms does.
        EXPECT_EQ(pty.read(1, 100ms), Bytes{}) << c.name << ": nothing more";
        EXPECT_EQ(err.text(), "") << c.name;
    }
}

TEST(SerialPort, DestructorSendsTheStopCommandWhenOpen) {
    PtyPair pty;
    OutputCapture capture;
    auto& out = capture.out;
    auto& err = capture.err;
    {
        SerialPort port(pty.slavePath());
        ASSERT_TRUE(port.open(B115200));
        // With a listener running, the destructor has a thread to end as well as a command to
        // send. The terminal and the capture live outside this block, so both can still be
        // inspected once the port is gone.
        port.startListening({});
    }
    // 11 bytes are the 9 of the stop command plus 2 of CRC. The test never calls `send()` or
    // `close()`, so they can come only from the destructor.
    EXPECT_EQ(pty.read(11, 10s), hex("01 10 00 3B 00 01 02 00 00 A2 DB"));
    EXPECT_EQ(pty.read(1, 100ms), Bytes{});
    EXPECT_EQ(out.text(), opened(pty.slavePath()) + closed(pty.slavePath()));
    EXPECT_EQ(err.text(), "");
}

// What each sequence of calls prints, the destructor's included; `P` stands for the port path.
TEST(SerialPort, LifecycleMessages) {
    const std::string kOpened = "Serial port P opened successfully.\n";
    const std::string kClosed = "Serial port P closed.\n";
    const struct {
        const char* name;
        // Runs against a fresh port that is destroyed right afterwards. That is why the cases
        // ending with an open port still expect a closing line, while those already closed expect
        // no second one.
        std::function<void(SerialPort&)> calls;
        std::string out;
        std::string err;
    } cases[] = {
        {"destroyed, never opened", [](SerialPort&) {}, "", ""},
        {"close on a port never opened", [](SerialPort& p) { p.close(); }, "", ""},
        {"send before open", [](SerialPort& p) { EXPECT_FALSE(p.send(kStartCommand)); }, "",
         kNotOpen},
        {"listening before open", [](SerialPort& p) { p.startListening([](const Bytes&) {}); }, "",
         "Error: Cannot start listening, port is not open.\n"},
        {"closed twice, then destroyed",
         [](SerialPort& p) {
             EXPECT_TRUE(p.open(B115200));
             p.close();
             p.close();
             EXPECT_FALSE(p.isOpen());
         },
         kOpened + kClosed, ""},
        {"opened twice",
         [](SerialPort& p) {
             EXPECT_TRUE(p.open(B115200));
             // Opening an open port counts as success: it returns true and only prints a warning.
             EXPECT_TRUE(p.open(B115200));
             EXPECT_TRUE(p.isOpen());
         },
         kOpened + kClosed, "Warning: Port P is already open.\n"},
        {"reopened after close",
         [](SerialPort& p) {
             EXPECT_TRUE(p.open(B115200));
             p.close();
             EXPECT_TRUE(p.open(B115200));
         },
         kOpened + kClosed + kOpened + kClosed, ""},
    };
    for (const auto& c : cases) {
        PtyPair pty;
        auto withPath = [&](std::string text) {
            // The spaces on both sides keep the P of "Port" from matching. In "Serial port P
            // closed." the match is at 11, so one character at 12 is replaced and both spaces
            // stay. The loop ends because the inserted path contains no " P " itself.
            for (size_t at; (at = text.find(" P ")) != std::string::npos;) {
                text.replace(at + 1, 1, pty.slavePath());
            }
            return text;
        };
        OutputCapture capture;
        auto& out = capture.out;
        auto& err = capture.err;
        {
            SerialPort port(pty.slavePath());
            c.calls(port);
        }
        // Read after the block above has destroyed the port, so that the destructor's lines are
        // included.
        const std::string printed = out.text();
        EXPECT_EQ(printed, withPath(c.out)) << c.name;
        EXPECT_EQ(err.text(), withPath(c.err)) << c.name;
    }
}

// The paths fail at different stages: one does not exist, a regular file and a directory are no
// character devices, and /dev/null is one but fails `tcgetattr` with ENOTTY because it is no
// terminal.
TEST(SerialPort, OpenFailuresLeaveNothingOpen) {
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {"/nonexistent/ttyUSB0", "Error: Failed to open serial port /nonexistent/ttyUSB0 - " +
                                     std::string(std::strerror(ENOENT)) + "\n"},
        {"/dev/null", "错误：串口路径 \"/dev/null\" 不是终端设备（tcgetattr: " +
                          std::string(std::strerror(ENOTTY)) + "），请检查命令行参数。\n"},
        {"/etc/hostname",
         "错误：串口路径 \"/etc/hostname\" 不是字符设备（是普通文件），请检查命令行参数。\n"},
        {"/tmp", "错误：串口路径 \"/tmp\" 不是字符设备（是目录），请检查命令行参数。\n"},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        auto& out = capture.out;
        auto& err = capture.err;
        // Taken after the capture is set up, so whatever descriptors that holds are in both
        // counts.
        const size_t descriptors = openDescriptorCount();
        {
            SerialPort port(c.path);
            EXPECT_FALSE(port.open(B115200)) << c.path;
            EXPECT_FALSE(port.isOpen()) << c.path;
            // Compared while the port object still exists: the failed `open()` itself must have
            // released the descriptor, not the destructor later.
            EXPECT_EQ(openDescriptorCount(), descriptors) << c.path;
            // A path that is no serial device is a mistake no retry mends; a missing one is not.
            EXPECT_EQ(port.notASerialDevice(), c.path != "/nonexistent/ttyUSB0") << c.path;
            // Adds `kNotOpen` to the expected errors, which shows that the failed port refuses to
            // send just like one never opened.
            EXPECT_FALSE(port.send(kStartCommand));
        }
        EXPECT_EQ(out.text(), "") << c.path;
        EXPECT_EQ(err.text(), c.err + kNotOpen) << c.path;
    }
}

// What a path is instead of a serial device, and the start-up's line for each kind.
TEST(SerialDeviceProblem, EachKindHasItsLine) {
    EXPECT_EQ(serialDeviceProblem("/dev/null"), SerialDeviceProblem::none);
    EXPECT_EQ(serialDeviceProblem("/nonexistent/ttyUSB0"), SerialDeviceProblem::none);
    EXPECT_EQ(serialDeviceProblem("/etc/hostname"), SerialDeviceProblem::regular_file);
    EXPECT_EQ(serialDeviceProblem("/tmp"), SerialDeviceProblem::directory);
    const struct {
        SerialDeviceProblem problem;
        std::string kind;
    } cases[] = {
        {SerialDeviceProblem::regular_file, "普通文件"},
        {SerialDeviceProblem::directory, "目录"},
        {SerialDeviceProblem::fifo, "命名管道"},
        {SerialDeviceProblem::socket, "套接字"},
        {SerialDeviceProblem::block_device, "块设备"},
        {SerialDeviceProblem::unknown_kind, "未知类型"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.problem, "/p"),
                  "错误：串口路径 \"/p\" 不是字符设备（是" + c.kind + "），请检查命令行参数。");
    }
    EXPECT_EQ(describe(SerialDeviceProblem::none, "/p"), "");
}

TEST(SerialPort, OpenConfiguresARawLine) {
    PtyPair pty;
    termios before{};
    // The settings belong to the terminal, not to a descriptor. What is set through `slaveFd()` is
    // what `open()` finds, and what `open()` changes can be read back here.
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &before), 0);
    // Everything open() must switch off switched on, and a few flags it must leave alone.
    before.c_cflag |= CSTOPB | HUPCL;
    before.c_cflag &= ~CLOCAL;
    before.c_iflag |=
        IXON | IXANY | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | IGNBRK | INPCK;
    before.c_lflag |= ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    before.c_oflag |= OPOST;
    // Start from nonzero values so that the zeros checked below must come from `open()`. With both
    // at 0, a read returns at once with whatever has arrived, even nothing.
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 5;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(pty.slaveFd(), TCSANOW, &before), 0);

    OutputCapture capture;
    SerialPort port(pty.slavePath());
    ASSERT_TRUE(port.open(B115200));

    termios after{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &after), 0);
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B115200));
    // CSIZE masks a field of several bits, so the whole field is compared with CS8 rather than
    // tested for a set bit.
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_iflag & (IXON | IXANY | IXOFF), 0u);
    EXPECT_EQ(after.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | IGNBRK | INPCK),
              0u);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    // Left as they were.
    EXPECT_NE(after.c_cflag & HUPCL, 0u);

    // A second open leaves the settings alone, even after someone else changed them.
    termios changed = after;
    cfsetispeed(&changed, B9600);
    cfsetospeed(&changed, B9600);
    ASSERT_EQ(tcsetattr(pty.slaveFd(), TCSANOW, &changed), 0);
    // Drops earlier output so that the comparison below sees only the second open's warning.
    capture.err.clear();
    EXPECT_TRUE(port.open(B115200));
    EXPECT_EQ(capture.err.text(), "Warning: Port " + pty.slavePath() + " is already open.\n");
    termios again{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &again), 0);
    // Still 9600 although 115200 was asked for, so the second call did not apply its argument.
    EXPECT_EQ(cfgetospeed(&again), static_cast<speed_t>(B9600));
}

TEST(SerialPort, OpenDiscardsWhatWaitedOnTheLine) {
    PtyPair pty;
    // Written before the port opens, these bytes have the shape of a 5-byte exception response.
    // Had they survived the open, the listener would meet them ahead of the frame written later,
    // and the log would not hold that frame alone.
    pty.write(hex("01 83 02 C0 F1"));
    OutputCapture capture;
    SerialPort port(pty.slavePath());
    ASSERT_TRUE(port.open(B115200));
    FrameLog log;
    port.startListening(log.handler());
    const Bytes write_response = withCrc(hex("01 10 00 3B 00 01"));
    pty.write(write_response);
    ASSERT_TRUE(log.waitForCount(1, 10s));
    EXPECT_EQ(log.frames(), std::vector<Bytes>{write_response});
}

TEST(SerialPort, WriteOnAHungUpLineFails) {
    PtyPair pty;
    OutputCapture capture;
    auto& err = capture.err;
    SerialPort port(pty.slavePath());
    ASSERT_TRUE(port.open(B115200));
    EXPECT_FALSE(port.lineFailed());
    // Once the master side is closed, writes on the slave side fail with EIO. No listener runs
    // here, so `lineFailed()` can turn true only through the failed write.
    pty.closeMaster();
    EXPECT_FALSE(port.send(kStartCommand));
    EXPECT_TRUE(port.lineFailed());
    EXPECT_EQ(err.text(),
              "Error: Failed to write to serial port - " + std::string(std::strerror(EIO)) + "\n");
}

}  // namespace

namespace {

// Every byte value, in both directions, arrives as it was sent: no CR/LF translation, no
// stripping, no break or parity processing on the way. The terminal starts from the kernel's
// defaults (ICRNL among them), as an adapter does when it is plugged in.
TEST(SerialPort, EveryByteValuePassesTheLineUnchanged) {
    PtyPair pty;
    OutputCapture capture;
    auto& err = capture.err;
    SerialPort port(pty.slavePath());
    ASSERT_TRUE(port.open(B115200));
    FrameLog log;
    port.startListening(log.handler());

    Bytes all_values(256);
    for (size_t v = 0; v < all_values.size(); ++v) {
        all_values[v] = static_cast<uint8_t>(v);
    }
    // Received: two register read responses that carry 0x00-0x7F and 0x80-0xFF.
    std::vector<Bytes> sent;
    for (size_t half = 0; half < 2; ++half) {
        // The third byte is the data length, 0x80 = 128, so each frame has 3 + 128 + 2 = 133
        // bytes. The first half takes indexes 0 to 127 and the second 128 to 255, and each index
        // equals its byte value.
        Bytes frame = hex("01 03 80");
        frame.insert(frame.end(), all_values.begin() + static_cast<long>(half * 128),
                     all_values.begin() + static_cast<long>(half * 128 + 128));
        sent.push_back(withCrc(frame));
        pty.write(sent.back());
    }
    ASSERT_TRUE(log.waitForCount(2, 10s));
    EXPECT_EQ(log.frames(), sent);

    // Sent: the bytes as given, followed by their CRC.
    ASSERT_TRUE(port.send(all_values));
    // 258 is the 256 values plus 2 bytes of CRC.
    EXPECT_EQ(pty.read(258, 10s), withCrc(all_values));
    port.close();
    EXPECT_EQ(err.text(), "");
}

}  // namespace
