#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
    // The longest frame the length rule can give: a register read response with 255 data bytes.
    static constexpr size_t kMaxFrameLength = 260;

    // Appends `len` received bytes and hands every frame completed by them to `handler`, in
    // order. An empty handler cuts and drops the frames.
    void feed(const uint8_t* data, size_t len, const FrameHandler& handler);

    // Bytes received and not yet delivered.
    size_t buffered() const { return buffer_.size(); }

    // Drops the bytes not yet delivered. The listener calls it after a second of silence: an
    // incomplete frame is not coming any more then (the longest takes 23 ms at 115200 baud),
    // and keeping it would make the next frames complete it, cut at the wrong places.
    void discardPending() { buffer_.clear(); }

  private:
    void cutFrames(const FrameHandler& handler);
    void resynchronise();

    std::vector<uint8_t> buffer_;
    // The frame handed to the handler; reused so that cutting does not allocate.
    std::vector<uint8_t> frame_;
};

// One serial device: opens and configures it, writes Modbus RTU frames with their CRC, and runs
// a listener thread that hands every received frame to a handler.
class SerialPort {
  public:
    using MessageHandler = std::function<void(const std::vector<uint8_t>&)>;

    explicit SerialPort(const std::string& port_name);
    ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool open(speed_t baud_rate);
    void close();
    bool isOpen() const;
    bool send(const std::vector<uint8_t>& data);

    void startListening(MessageHandler handler);
    void stopListening();

    static uint16_t crc16(const uint8_t* data, size_t len);

  private:
    void listenerLoop();

    const std::vector<uint8_t> _stop_serial_modbus{0x01, 0x10, 0x00, 0x3B, 0x00,
                                                   0x01, 0x02, 0x00, 0x00};
    std::string port_name_;
    int fd_ = -1;
    std::atomic<bool> is_open_{false};
    std::thread listener_thread_;
    std::atomic<bool> stop_listener_{false};
    MessageHandler message_handler_;
};
