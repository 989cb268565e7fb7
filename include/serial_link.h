#pragma once

// Keeps the line to the positioning master streaming: sends the start command, reopens the port
// after the line was lost (adapter unplugged, read or write failure), and sends the start
// command again while the device stays silent (a device that restarted forgets it). Driven by
// tick() from the thread that owns the port; it has no thread of its own.

#include <termios.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_protocol.h"
#include "serial_port.h"
#include "steady_mark.h"

// stopped: the port closed by an orderly stop (the last health message says so).
enum class SerialStatus { opening, streaming, silent, lost, stopped };

// "opening", "streaming", "silent", "lost" or "stopped".
const char* serialStatusName(SerialStatus status);

struct SerialLinkSettings {
    speed_t speed = B115200;
    // Sent at start-up, after a reopen and after a silence (without its CRC).
    std::vector<uint8_t> start_command = device_protocol::kStartCommand;
    // No valid report for this long while the port is open: the start command goes out again.
    // Zero: never; the start command goes out at the start and after a reopen only.
    std::chrono::milliseconds silence{5000};
    // Time between two attempts to open a lost port.
    std::chrono::milliseconds reopen_interval{1000};
};

// The line for a Modbus exception response from the device (`frame`, CRC included): which
// request it refused and the exception code by its name.
std::string exceptionResponseLine(const std::vector<uint8_t>& frame);

class SerialLink {
  public:
    using Clock = std::chrono::steady_clock;
    using StatusCallback = std::function<void(SerialStatus)>;

    // `port` is open; `handler` receives every frame; `on_status` is called by tick() on each
    // change of status.
    SerialLink(SerialPort& port, SerialPort::MessageHandler handler, SerialLinkSettings settings,
               StatusCallback on_status = {});

    // Ends the port's listener, which calls into this object.
    ~SerialLink();

    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Starts the port's listener with the handler, noting the arrival of every report.
    void startListening();

    // Sends the start command and prints one line: success or failure.
    bool sendStartCommand();

    // One step of supervision; call it a few times a second.
    void tick();

    // Ends supervision: waits for a tick in progress; later ticks do nothing.
    void stop();

    // Another silence after which the start command is sent again (a reload; 0: never), from
    // the next tick on.
    void setSilence(std::chrono::milliseconds silence);

    SerialStatus status() const { return status_; }

  private:
    void setStatus(SerialStatus status);
    bool writeStartCommand();

    SerialPort& port_;
    SerialPort::MessageHandler handler_;
    SerialLinkSettings settings_;  // the silence changed by setSilence() under mutex_
    StatusCallback on_status_;

    std::mutex mutex_;
    bool stopped_ = false;
    std::atomic<SerialStatus> status_{SerialStatus::opening};
    SteadyMark last_report_;  // the last report frame; marked by the listener thread
    Clock::time_point last_start_sent_{};
    Clock::time_point last_open_attempt_{};
};
