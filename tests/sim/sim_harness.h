#pragma once

// Runs the real positioning master simulator as a child process and talks to it over its
// pseudo-terminal, as the gateway does.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modbus_rtu.h"

namespace sim_test {

using Clock = std::chrono::steady_clock;
using modbus::Bytes;
using namespace std::chrono_literals;

// Generous: the suites also run under sanitizers and with many tests in parallel.
constexpr auto kDeadline = 15s;

inline const Bytes kStartCommand{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18};
inline const Bytes kStopCommand{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00, 0xA2, 0xDB};
// The standard answer to both: unit, 0x10, first register 0x003B, one register, CRC.
inline const Bytes kWriteResponse{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x70, 0x04};

// Write single register 0x0040 = `value`; the answer echoes the request.
inline Bytes probeRequest(uint8_t value) {
    return modbus::withCrc({0x01, 0x06, 0x00, 0x40, 0x00, value});
}

// The simulator process and the lines it logs on standard output.
class SimProcess {
  public:
    // `inherit_ignored_sigint`: start it as a script's background job is started, with SIGINT
    // ignored.
    explicit SimProcess(std::vector<std::string> args, bool inherit_ignored_sigint = false) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        // A cross build's tests run the simulator through the same emulator as themselves.
        std::vector<std::string> argv_strings;
        if (const char* emulator = std::getenv("GATEWAY_TEST_EMULATOR"); emulator && *emulator) {
            argv_strings.emplace_back(emulator);
        }
        argv_strings.emplace_back(POSITIONING_MASTER_SIM);
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(argv_strings.size() + 1);
        for (auto& s : argv_strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies must not leave its simulator behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (inherit_ignored_sigint) {
                signal(SIGINT, SIG_IGN);
            }
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    }

    ~SimProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The first log line that contains `text`, waiting for it until the deadline.
    std::optional<std::string> waitForLine(const std::string& text, size_t from = 0,
                                           std::chrono::milliseconds timeout = kDeadline) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        cv_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos) {
                    found = lines_[i];
                    return true;
                }
            }
            return closed_;
        });
        return found;
    }

    size_t lineCount() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool logged(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Path from the "slave: PATH" line.
    std::string slavePath() {
        const auto line = waitForLine("slave: ");
        return line ? line->substr(line->find("slave: ") + 7) : std::string();
    }

    void sendSignal(int signal) { kill(pid_, signal); }

    // Sends `signal` and returns the exit status, or -1 if the process did not exit in time
    // or was killed by a signal.
    int stop(int signal = SIGTERM) {
        kill(pid_, signal);
        return waitExit();
    }

    int waitExit(std::chrono::milliseconds timeout = kDeadline) {
        const auto deadline = Clock::now() + timeout;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    void readLines(int fd) {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            partial.append(buffer, static_cast<size_t>(n));
            size_t end;
            std::lock_guard lock(mutex_);
            while ((end = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            cv_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

// The gateway's end of the line: the pty slave in raw mode.
class SlavePort {
  public:
    // A port that is not open: writes fail the test, reads return nothing at once.
    SlavePort() = default;
    explicit SlavePort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
            return;
        }
        termios settings{};
        tcgetattr(fd_, &settings);
        cfmakeraw(&settings);
        tcsetattr(fd_, TCSANOW, &settings);
        tcflush(fd_, TCIOFLUSH);
    }
    ~SlavePort() { close(); }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool isOpen() const { return fd_ >= 0; }

    void write(const Bytes& bytes) {
        ASSERT_TRUE(isOpen()) << "the slave side is not open";
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until `done(received)` holds or the timeout passes; returns all that was received
    // (bytes left over by readBytes first).
    template <typename Done>
    Bytes readUntil(Done done, std::chrono::milliseconds timeout = kDeadline) {
        Bytes received = std::move(leftover_);
        leftover_.clear();
        const auto deadline = Clock::now() + timeout;
        while (isOpen() && !done(received)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 100))) > 0) {
                uint8_t buffer[4096];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0) {
                    received.insert(received.end(), buffer, buffer + n);
                }
            }
        }
        return received;
    }

    // The next `count` bytes (fewer on timeout); what arrived beyond them is kept for the next
    // read.
    Bytes readBytes(size_t count, std::chrono::milliseconds timeout = kDeadline) {
        Bytes received = readUntil([count](const Bytes& b) { return b.size() >= count; }, timeout);
        if (received.size() > count) {
            leftover_.assign(received.begin() + static_cast<long>(count), received.end());
            received.resize(count);
        }
        return received;
    }

    // Everything that arrives within `window`.
    Bytes readFor(std::chrono::milliseconds window) {
        return readUntil([](const Bytes&) { return false; }, window);
    }

  private:
    int fd_ = -1;
    Bytes leftover_;
};

// A simulator started by the test, with the test holding the slave side of its terminal.
class SimulatorTest : public ::testing::Test {
  protected:
    // A simulator that fails to start fails the test; the port is then a closed one, so that
    // the test goes on to fail its expectations instead of following a null pointer.
    void start(std::vector<std::string> args) {
        sim_ = std::make_unique<SimProcess>(std::move(args));
        path_ = sim_->slavePath();
        if (path_.empty()) {
            port_ = std::make_unique<SlavePort>();
            FAIL() << "no \"slave: PATH\" line";
        }
        port_ = std::make_unique<SlavePort>(path_);
        ASSERT_TRUE(port_->isOpen());
    }

    void TearDown() override {
        if (sim_) {
            port_.reset();
            EXPECT_EQ(sim_->stop(SIGTERM), 0);
        }
    }

    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<SlavePort> port_;
    std::string path_;
};

// Splits a received byte stream into frames by the device's length rule (exception 5 bytes,
// register read N + 5, write response 8), keeping only frames whose CRC is valid; bytes that
// start no valid frame are counted as skipped.
struct ScannedStream {
    std::vector<Bytes> frames;
    size_t skipped = 0;
};

inline size_t deviceFrameLength(const Bytes& b, size_t at) {
    if (b.size() - at < 3) {
        return 0;
    }
    const uint8_t function = b[at + 1];
    if (function & 0x80) {
        return 5;
    }
    if (function == 0x03 || function == 0x04) {
        return b[at + 2] + 5u;
    }
    if (function == 0x06 || function == 0x10) {
        return 8;
    }
    return 0;
}

inline ScannedStream scan(const Bytes& bytes) {
    ScannedStream out;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t length = deviceFrameLength(bytes, at);
        if (length > 0 && at + length <= bytes.size()) {
            Bytes frame(bytes.begin() + at, bytes.begin() + at + length);
            if (modbus::crcValid(frame)) {
                out.frames.push_back(std::move(frame));
                at += length;
                continue;
            }
        } else if (length > 0 && at + length > bytes.size()) {
            break;  // the tail is a frame still on its way
        }
        ++out.skipped;
        ++at;
    }
    return out;
}

inline bool isReport(const Bytes& frame) {
    return frame.size() >= 17 && frame[1] == 0x03;
}

inline size_t countReports(const Bytes& bytes) {
    size_t n = 0;
    for (const auto& frame : scan(bytes).frames) {
        n += isReport(frame) ? 1 : 0;
    }
    return n;
}

// True once `needle` occurs in `haystack`.
inline bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

}  // namespace sim_test
