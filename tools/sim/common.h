#pragma once

// Shared by the parts of the positioning master simulator: the clock, the device constants
// and the log.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "modbus_rtu.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using modbus::Bytes;

constexpr uint8_t kUnit = 1;
constexpr uint16_t kOutputModeRegister = 0x003B;
constexpr uint16_t kContinuousOutput = 4;
constexpr uint16_t kOutputOff = 0;
constexpr size_t kRegisterCount = 256;
// An RTU frame ends after 3.5 silent character times; a pty delivers with scheduling jitter,
// so the simulator waits far longer before it takes a silence as the end of a request.
constexpr auto kInterFrameGap = std::chrono::milliseconds(50);

// ---- Logging: one line per event on standard output, flushed at once ----

class Log {
  public:
    Log() : start_(Clock::now()) {}

    void line(const std::string& text) const {
        const double t = Seconds(Clock::now() - start_).count();
        std::printf("[%9.3f] %s\n", t, text.c_str());
        std::fflush(stdout);
    }

    static void bare(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    static void error(const std::string& text) {
        std::fprintf(stderr, "positioning_master_sim: %s\n", text.c_str());
        std::fflush(stderr);
    }

  private:
    Clock::time_point start_;
};

inline std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace sim
