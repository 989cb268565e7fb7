#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "named_thread.h"

#include "device_protocol.h"

// Total length of the Modbus RTU frame at the front of `buffer` (CRC included), or 0 when it
// cannot be told yet (too few bytes) or never (a function code the rule does not know).
size_t parseMessageLength(const std::vector<uint8_t>& buffer);

// Cuts frames off the front of the received byte stream. The listener thread feeds it; it has
// no thread of its own so that it can be driven directly (tests, benchmarks).
class FrameReassembler {
  public:
    using FrameHandler = std::function<void(const std::vector<uint8_t>&)>;

    // Line noise can never make the pending bytes grow past this many.
    static constexpr size_t kMaxBuffered = 1024;
    static constexpr size_t kMaxFrameLength = device_protocol::kMaxFrameLength;

    // Appends `len` received bytes and hands every frame completed by them whose CRC is right
    // to `handler`, in order. An empty handler cuts and drops the frames.
    void feed(const uint8_t* data, size_t len, const FrameHandler& handler);

    // Delimited frames whose CRC was wrong, since the object was made (never reset).
    uint64_t droppedFrames() const { return dropped_frames_; }

    // Frames dropped for a wrong CRC, each broken frame once: the frame starts the search then
    // tries inside its bytes are not frames of their own.
    uint64_t crcErrors() const { return crc_errors_; }

    // Bytes passed over without being delivered in a frame (noise, broken frames, the bytes
    // pushed out of a full buffer), since the object was made.
    uint64_t droppedBytes() const { return dropped_bytes_; }

    // Bytes received and not yet delivered.
    size_t buffered() const { return buffer_.size() - head_; }

    // The line has paused with bytes pending: a frame's bytes follow each other without a pause,
    // so the frame at the front is not going to be completed (noise claimed a longer frame).
    // Searches the pending bytes from the next position on, delivering every whole frame with a
    // right CRC among them, and drops the rest.
    void flushStalled(const FrameHandler& handler);

  private:
    void cutFrames(const FrameHandler& handler);
    void compact();
    const uint8_t* pending() const { return buffer_.data() + head_; }

    std::vector<uint8_t> buffer_;
    size_t head_ = 0;  // bytes before it are delivered or dropped
    uint64_t dropped_frames_ = 0;
    uint64_t crc_errors_ = 0;
    uint64_t dropped_bytes_ = 0;
    uint64_t stream_base_ = 0;    // stream position of buffer_[0]
    uint64_t bad_frame_end_ = 0;  // stream position where the last broken frame ended
    // The frame handed to the handler; reused so that cutting does not allocate.
    std::vector<uint8_t> frame_;
};

// Finds a frame the gateway sent coming back on the line, byte for byte: a device that echoes
// what it gets (or an adapter wired in a loop) instead of answering it.
class EchoDetector {
  public:
    // The frame just sent, CRC included; replaces the one before.
    void sent(const std::vector<uint8_t>& frame);
    // How many times the received bytes complete the frame sent.
    size_t feed(const uint8_t* data, size_t len);

  private:
    std::vector<uint8_t> sent_;
    std::vector<uint8_t> window_;  // the last bytes received, as many as the frame has
};

// Why `path` cannot be the serial device whatever happens on the line (it is no character device:
// a regular file, a directory), or empty; a path that does not exist (an adapter not yet
// plugged in) is no mistake.
std::string serialDeviceProblem(const std::string& path);

// One serial device: opens and configures it, writes Modbus RTU frames with their CRC, and runs
// a listener thread that hands every received frame to a handler.
class SerialPort {
  public:
    using MessageHandler = std::function<void(const std::vector<uint8_t>&)>;

    explicit SerialPort(const std::string& port_name);
    ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // `report_failure` false: a failure prints nothing (the retries after a loss of the line).
    bool open(speed_t baud_rate, bool report_failure = true);
    // True after an open that failed because the path is no serial device at all (no character
    // device, no terminal): a mistake in the settings, not in the line.
    bool notASerialDevice() const { return not_a_serial_device_; }
    void close();
    bool isOpen() const;
    const std::string& portName() const { return port_name_; }
    bool send(const std::vector<uint8_t>& data);

    void startListening(MessageHandler handler);
    void stopListening();

    // True once the line has failed since the last open: the listener ended on a hang-up or a
    // read error, or a write failed. The port stays open until its owner closes it.
    bool lineFailed() const { return line_failed_; }

    static uint16_t crc16(const uint8_t* data, size_t len);

    // When the listener last passed the top of its loop (it does at least once a second while
    // it runs), or empty when it does not run: the watchdog's view of it.
    std::optional<std::chrono::steady_clock::time_point> listenerQuietSince() const;

  private:
    void listenerLoop();
    void wakeListener();

    const std::vector<uint8_t> _stop_serial_modbus = device_protocol::kStopCommand;
    std::string port_name_;
    int fd_ = -1;
    std::atomic<bool> is_open_{false};
    MessageHandler message_handler_;
    std::atomic<bool> line_failed_{false};
    int wake_fd_ = -1;  // an eventfd the listener watches beside the line, while it runs
    bool not_a_serial_device_ = false;
    std::mutex echo_mutex_;  // the sender and the listener share the detector
    EchoDetector echo_;
    // Its liveness mark is the last pass; none while the listener does not run. Woken through
    // wake_fd_, so that it ends at once, not at its next timeout.
    NamedThread listener_{"serial-listen", [this] { wakeListener(); }};
};
