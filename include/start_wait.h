#pragma once

// The start-up's wait for what is not there yet (the broker, the serial adapter) when
// GATEWAY_WAIT_AT_START is on: attempts again with the reconnection's pauses, quietly, until it
// is there or a stop is asked for; one line when the wait begins, one when it ends. Without the
// setting the start-up ends with exit status 1 instead and the service manager starts it again.

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

struct StartWait {
    using Clock = std::chrono::steady_clock;

    std::string what;  // "MQTT 代理", "串口设备 /dev/ttyUSB0"
    // One quiet attempt; true once it is there.
    std::function<bool()> attempt;
    // Waits the pause; a stop signal ends it early and is returned.
    std::function<std::optional<int>(std::chrono::milliseconds)> pause;
    // The pause after `failed` attempts (the first after 1).
    std::function<std::chrono::milliseconds(unsigned failed)> delay;
    // Called before and after every attempt: the process is alive (the watchdog).
    std::function<void()> alive = [] {};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct StartWaitResult {
    bool available = false;
    std::optional<int> stop_signal;  // set when a stop ended the wait
    unsigned attempts = 0;
};

// The wait's two lines.
std::string startWaitBeginLine(const std::string& what);
std::string startWaitEndLine(const std::string& what, unsigned attempts,
                             std::chrono::milliseconds waited);

// Runs the wait after a first attempt failed (reported by its own line): prints the begin line,
// attempts until one succeeds or a stop comes, then prints the end line on success.
StartWaitResult waitAtStart(const StartWait& wait, std::ostream& out);
