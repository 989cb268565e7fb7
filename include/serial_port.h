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

    // Frame starts the search tried and rejected for a wrong CRC, since the object was made
    // (never reset): every position inside a broken frame or noise that looked like a start.
    uint64_t droppedFrames() const { return dropped_frames_; }

    // Frames broken on the line, each once: a delimited frame whose CRC is wrong, with the unit
    // address of the good frames, within which no good frame begins (before the first good
    // frame: right after which a frame begins or the line pauses). The starts
    // the search then tries inside its bytes are not frames of their own; noise that looked
    // like a frame start (a good frame begins inside what it claimed, or junk follows it) is
    // dropped bytes only.
    uint64_t crcErrors() const { return crc_errors_; }

    // Frames cut short by a pause on the line: a frame start whose bytes stopped coming before
    // the frame was whole, with no good frame inside what it claimed.
    uint64_t cutFrames() const { return cut_frames_; }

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
    // Cuts the frames of `data` from `head` on, `data[0]` at stream position stream_base_;
    // returns the position of the first byte not delivered or dropped.
    size_t cutFrames(const uint8_t* data, size_t size, size_t head, const FrameHandler& handler);
    void compact();
    const uint8_t* pending() const { return buffer_.data() + head_; }

    std::vector<uint8_t> buffer_;
    size_t head_ = 0;  // bytes before it are delivered or dropped
    uint64_t dropped_frames_ = 0;
    uint64_t crc_errors_ = 0;
    uint64_t dropped_bytes_ = 0;
    uint64_t stream_base_ = 0;  // stream position of buffer_[0]
    // A frame start not yet told from noise (stream positions [start, end)): a delimited one
    // whose CRC failed (kind crc), or one the line paused inside (kind cut).
    struct Suspect {
        enum class Kind { crc, cut } kind = Kind::crc;
        uint64_t start = 0;
        uint64_t end = 0;
        // Before the first good frame the unit address is not known: a frame must then begin
        // right after it (or the line pause there) for it to be a frame.
        bool needs_boundary = false;
    };
    // What the search found at stream position `at`: a good frame, a frame start (failed or
    // incomplete) or neither; settles the suspect it decides.
    enum class Found { good_frame, frame_start, nothing };
    void settle(uint64_t at, Found found);
    std::optional<Suspect> suspect_;
    // The unit address of the last good frame: a broken frame of the device keeps it, noise
    // that looks like a frame start has it by chance only.
    std::optional<uint8_t> unit_;
    uint64_t cut_frames_ = 0;
    // The frame handed to the handler; reused so that cutting does not allocate.
    std::vector<uint8_t> frame_;
};

// Finds a frame the gateway sent coming back on the line, byte for byte: a device that echoes
// what it gets (or an adapter wired in a loop) instead of answering it. An echo can only end
// where the frame's last byte arrives, so each read is searched for that byte alone and only
// there are the bytes before it compared: from the read, and from a carry of the bytes before
// the read (one fewer than the frame has). Nothing is done per received byte.
class EchoDetector {
  public:
    // The frame just sent, CRC included; replaces the one before.
    void sent(const std::vector<uint8_t>& frame);
    // How many times the received bytes complete the frame sent (an echo's bytes are never part
    // of the next one).
    size_t feed(const uint8_t* data, size_t len);

  private:
    // Whether the frame ends at `data[end]`, where `data[from]` is the first byte after the
    // last echo in this read (0: none in it, the carry comes before).
    bool endsAt(const uint8_t* data, size_t from, size_t end) const;
    void carryOver(const uint8_t* data, size_t len);

    std::vector<uint8_t> sent_;
    std::vector<uint8_t> carry_;  // sized once: the frame's length less one
    size_t carried_ = 0;          // the bytes of carry_ in use, the last received at the end
};

// Which reads the listener searches for an echo: those within kWindow of the first read after
// a frame was sent. An echo comes straight back (its bytes are on their way by that read, if
// they are not in it), so a line streaming reports long after the last command costs no search.
class EchoWindow {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::seconds(2);

    // A frame was sent (or one sent before is handed to a listener that starts).
    void sent() {
        open_ = true;
        timed_ = false;
    }
    // Whether the read that came in at `at` is searched.
    bool searches(Clock::time_point at) {
        if (!open_) {
            return false;
        }
        if (!timed_) {
            timed_ = true;
            until_ = at + kWindow;
        }
        return at < until_;
    }

  private:
    bool open_ = false;   // a frame has been sent
    bool timed_ = false;  // the first read after it has come: until_ holds
    Clock::time_point until_{};
};

// When the serial listener's current read came in, by the steady and the system clock. On the
// listener's thread, while it hands that read's frames over, it is the clocks' one reading for
// the whole read (frames of one read share it: no clock is read per frame); anywhere else (a
// test or a bench feeding frames directly) it is the clocks' now.
struct LineReadInstant {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
};
LineReadInstant lineReadInstant();

// Why a path cannot be the serial device whatever happens on the line: what it is instead of a
// character device.
enum class SerialDeviceProblem {
    none,  // a character device, or nothing there yet (an adapter not yet plugged in)
    regular_file,
    directory,
    fifo,
    socket,
    block_device,
    unknown_kind,
};

// What `path` is, when it cannot be the serial device; a path that does not exist is no mistake.
SerialDeviceProblem serialDeviceProblem(const std::string& path);

// The start-up's line for the problem at `path`; empty for none.
std::string describe(SerialDeviceProblem problem, const std::string& path);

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

    // When the listener last woke in its loop (it does at least once a second while it runs),
    // or empty when it does not run: the watchdog's view of it.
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
    // The frame sent last, for the listener's echo check: the sender leaves it here and raises
    // the flag; the listener takes it over before its next read, so that a read costs no lock.
    std::mutex sent_mutex_;
    std::vector<uint8_t> sent_frame_;
    std::atomic<bool> sent_changed_{false};
    // Its liveness mark is the last pass; none while the listener does not run. Woken through
    // wake_fd_, so that it ends at once, not at its next timeout.
    NamedThread listener_{"serial-listen", [this] { wakeListener(); }};
};
