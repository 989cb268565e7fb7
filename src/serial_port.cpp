#include "serial_port.h"
#include "console_line.h"
#include "gateway_counters.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>

namespace {

using device_protocol::isKnownFunctionCode;

// A line about dropped frames at most this often, however noisy the line.
constexpr auto kDroppedFramesReportInterval = std::chrono::seconds(10);
// A pause this long with bytes pending ends whatever frame they began.
constexpr std::chrono::microseconds kStalledFramePause{100'000};

// The read being handed over on this thread (the listener's), or none.
thread_local const LineReadInstant* current_read = nullptr;

// The listener is never cancelled (its stop descriptor ends it), so its wait and its read go to
// the kernel directly: glibc's poll and read wrap each call in a cancellation point's
// bookkeeping, some 60 instructions a frame. Under a sanitizer the library's calls stay, so that
// it sees what passes through the line.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
int waitForLine(pollfd* watched, nfds_t count, int timeout_ms) {
    return ::poll(watched, count, timeout_ms);
}
ssize_t readLine(int fd, uint8_t* buffer, size_t size) {
    return ::read(fd, buffer, size);
}
#else
int waitForLine(pollfd* watched, nfds_t count, int timeout_ms) {
    const timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
    return static_cast<int>(::syscall(SYS_ppoll, watched, count, &timeout, nullptr, 0));
}
ssize_t readLine(int fd, uint8_t* buffer, size_t size) {
    return ::syscall(SYS_read, fd, buffer, size);
}
#endif

// True when the terminal behind `fd` has been hung up.
bool lineHungUp(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP) != 0;
}

}  // namespace

LineReadInstant lineReadInstant() {
    if (current_read != nullptr) {
        return *current_read;
    }
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

size_t parseMessageLength(const std::vector<uint8_t>& buffer) {
    return device_protocol::frameLength(buffer.data(), buffer.size());
}

// --- FrameReassembler -------------------------------------------------------------------------
//
// Byte 0 of the buffer is always taken as the first byte of a frame and the length rule decides
// where the frame ends. A delimited frame is delivered only when its CRC is right; otherwise
// the front byte was not a frame start (noise, or a frame broken on the line), so one byte is
// dropped and the search goes on from the next position: a good frame right behind noise is
// found at once. Three more things keep a broken stream from stalling the listener:
//  - Resynchronisation: when byte 1 holds a function code the rule can never delimit (the
//    listener started in the middle of a frame, or noise), bytes are dropped from the front, one
//    position at a time, up to the next position where the rule recognises a frame start.
//  - A bound: every frame the rule recognises is at most 260 bytes long, so after cutting the
//    buffer never holds more than 259 bytes. Input is taken in pieces that fit under
//    kMaxBuffered, and should the buffer ever be full, the oldest bytes are dropped to make room.
//  - A pause: noise can leave the front inside a frame that claims more bytes than came, and
//    the frames behind it would wait inside that claim until enough bytes had come to check
//    its CRC. When the line pauses with bytes pending, the listener has them searched from the
//    next position on (flushStalled), so those frames come out at once.
// Both buffers are reserved once, so steady-state cutting allocates nothing; delivered bytes
// are passed over by an offset and moved out of the buffer once per read.

void FrameReassembler::feed(const uint8_t* data, size_t len, const FrameHandler& handler) {
    if (buffer_.capacity() < kMaxBuffered) {
        buffer_.reserve(kMaxBuffered);
        frame_.reserve(kMaxFrameLength);
    }
    if (len > 0 && buffered() == 0) {
        // Nothing pending (the usual case: a read begins with a frame): the frames are cut
        // straight from the read, and only the bytes of a frame still coming in are kept. The
        // cutting stops only before such a frame (under kMaxFrameLength bytes) or a byte or two
        // that cannot yet be told, so what is kept always fits.
        stream_base_ += buffer_.size();
        buffer_.clear();
        head_ = 0;
        const size_t cut = cutFrames(data, len, 0, handler);
        stream_base_ += cut;
        if (cut < len) {
            buffer_.assign(data + cut, data + len);
        }
        return;
    }
    while (len > 0) {
        compact();
        if (buffer_.size() >= kMaxBuffered) {
            const size_t excess = buffer_.size() - kMaxBuffered + 1;
            dropped_bytes_ += excess;
            stream_base_ += excess;
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(excess));
        }
        const size_t piece = std::min(len, kMaxBuffered - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + piece);
        data += piece;
        len -= piece;
        cutFrames(handler);
    }
}

// The counts of the line: each suspect frame start is settled by what comes after it. A good
// frame beginning inside its bytes makes it noise; otherwise a CRC suspect (one with the unit
// address of the good frames) is a broken frame once the search has passed its end (before the
// first good frame only when what follows its end begins a frame, or the line pauses right
// there), and a cut suspect is a frame cut short once the pause has passed over all its bytes.
void FrameReassembler::settle(uint64_t at, Found found) {
    if (!suspect_ || at <= suspect_->start) {
        return;
    }
    if (at < suspect_->end) {
        if (found == Found::good_frame) {
            suspect_.reset();  // noise: the frame was inside what it claimed
        }
        return;
    }
    if (suspect_->kind == Suspect::Kind::crc &&
        (!suspect_->needs_boundary || (at == suspect_->end && found != Found::nothing))) {
        ++crc_errors_;
    }
    suspect_.reset();
}

void FrameReassembler::flushStalled(const FrameHandler& handler) {
    const uint64_t paused_at = stream_base_ + buffer_.size();
    const uint64_t at = stream_base_ + head_;
    const size_t claimed = buffered() > 0 ? device_protocol::frameLength(pending(), buffered()) : 0;
    // A frame start inside a broken frame is none of its own.
    const bool inside_suspect = suspect_ && at < suspect_->end;
    if (suspect_ && suspect_->end == paused_at) {
        settle(paused_at, Found::frame_start);  // a broken frame the line paused right after
    }
    if (claimed != 0) {
        ++dropped_frames_;  // a frame start whose frame never came whole
        settle(at, Found::frame_start);
        if (!suspect_ && !inside_suspect) {
            suspect_ = Suspect{Suspect::Kind::cut, at, at + claimed};
        }
    }
    while (buffered() > 0) {
        ++head_;
        ++dropped_bytes_;
        cutFrames(handler);
    }
    if (suspect_) {
        if (suspect_->kind == Suspect::Kind::cut) {
            ++cut_frames_;
        } else if (!suspect_->needs_boundary || suspect_->end == stream_base_ + head_) {
            ++crc_errors_;  // the last bytes before the pause
        }
        suspect_.reset();
    }
    compact();
}

void FrameReassembler::compact() {
    stream_base_ += head_;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
}

void FrameReassembler::cutFrames(const FrameHandler& handler) {
    head_ = cutFrames(buffer_.data(), buffer_.size(), head_, handler);
}

size_t FrameReassembler::cutFrames(const uint8_t* const data, const size_t size, size_t head,
                                   const FrameHandler& handler) {
    // Works on locals: the handler could otherwise make the compiler reload the members.
    uint64_t skipped = 0;
    for (;;) {
        // Skip every front position whose byte 1 can never start a delimited frame; stop with
        // a recognised start at the front, or with a single byte whose successor has not come.
        while (head + 1 < size && !isKnownFunctionCode(data[head + 1])) {
            settle(stream_base_ + head, Found::nothing);
            ++head;
            ++skipped;
        }
        const uint8_t* front = data + head;
        const size_t available = size - head;
        const size_t expected_len = device_protocol::frameLength(front, available);
        if (expected_len == 0 || available < expected_len) {
            if (expected_len != 0) {
                settle(stream_base_ + head, Found::frame_start);  // one still coming in
            }
            break;
        }
        const uint64_t at = stream_base_ + head;
        if (!device_protocol::crcMatches(front, expected_len)) {
            ++dropped_frames_;
            settle(at, Found::frame_start);
            if (!suspect_ && (!unit_ || front[0] == *unit_)) {
                suspect_ = Suspect{Suspect::Kind::crc, at, at + expected_len, !unit_};
            }
            ++head;
            ++skipped;
            continue;
        }
        settle(at, Found::good_frame);
        unit_ = front[0];
        if (handler) {
            // Sized, then copied: frames of one length follow each other, so the size rarely
            // changes and the copy is all that is done.
            frame_.resize(expected_len);
            std::memcpy(frame_.data(), front, expected_len);
            handler(frame_);
        }
        head += expected_len;
    }
    dropped_bytes_ += skipped;
    return head;
}

// --- EchoDetector -----------------------------------------------------------------------------

void EchoDetector::sent(const std::vector<uint8_t>& frame) {
    sent_ = frame;
    carry_.assign(sent_.empty() ? 0 : sent_.size() - 1, 0);
    carried_ = 0;
}

bool EchoDetector::endsAt(const uint8_t* data, size_t from, size_t end) const {
    const size_t before = sent_.size() - 1;
    const size_t in_read = end - from;
    if (in_read >= before) {
        return std::memcmp(data + end - before, sent_.data(), before) == 0;
    }
    const size_t from_carry = before - in_read;
    return from_carry <= carried_ &&
           std::memcmp(carry_.data() + carried_ - from_carry, sent_.data(), from_carry) == 0 &&
           std::memcmp(data + from, sent_.data() + from_carry, in_read) == 0;
}

void EchoDetector::carryOver(const uint8_t* data, size_t len) {
    const size_t room = carry_.size();
    if (room == 0) {
        return;  // a one-byte frame needs no bytes of an earlier read
    }
    if (len >= room) {
        std::memcpy(carry_.data(), data + len - room, room);
        carried_ = room;
        return;
    }
    const size_t kept = std::min(carried_, room - len);
    std::memmove(carry_.data(), carry_.data() + carried_ - kept, kept);
    std::memcpy(carry_.data() + kept, data, len);
    carried_ = kept + len;
}

size_t EchoDetector::feed(const uint8_t* data, size_t len) {
    if (sent_.empty() || len == 0) {
        return 0;
    }
    const uint8_t last = sent_.back();
    size_t echoes = 0;
    size_t from = 0;  // the bytes before it belong to an echo found in this read
    for (size_t at = 0; at < len;) {
        const void* found = std::memchr(data + at, last, len - at);
        if (found == nullptr) {
            break;
        }
        const auto end = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
        at = end + 1;
        if (endsAt(data, from, end)) {
            ++echoes;
            from = at;
            carried_ = 0;
        }
    }
    carryOver(data + from, len - from);
    return echoes;
}

SerialDeviceProblem serialDeviceProblem(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISCHR(status.st_mode)) {
        return SerialDeviceProblem::none;
    }
    return S_ISREG(status.st_mode)    ? SerialDeviceProblem::regular_file
           : S_ISDIR(status.st_mode)  ? SerialDeviceProblem::directory
           : S_ISFIFO(status.st_mode) ? SerialDeviceProblem::fifo
           : S_ISSOCK(status.st_mode) ? SerialDeviceProblem::socket
           : S_ISBLK(status.st_mode)  ? SerialDeviceProblem::block_device
                                      : SerialDeviceProblem::unknown_kind;
}

std::string describe(SerialDeviceProblem problem, const std::string& path) {
    const char* kind = "";
    switch (problem) {
        case SerialDeviceProblem::none:
            return "";
        case SerialDeviceProblem::regular_file:
            kind = "普通文件";
            break;
        case SerialDeviceProblem::directory:
            kind = "目录";
            break;
        case SerialDeviceProblem::fifo:
            kind = "命名管道";
            break;
        case SerialDeviceProblem::socket:
            kind = "套接字";
            break;
        case SerialDeviceProblem::block_device:
            kind = "块设备";
            break;
        case SerialDeviceProblem::unknown_kind:
            kind = "未知类型";
            break;
    }
    return "错误：串口路径 " + quoted_for_log(path, 300) + " 不是字符设备（是" + kind +
           "），请检查命令行参数。";
}

// --- SerialPort -------------------------------------------------------------------------------

SerialPort::SerialPort(const std::string& port_name) : port_name_(port_name) {}

SerialPort::~SerialPort() {
    // An orderly stop has already sent the stop command and closed the port.
    if (is_open_) {
        send(_stop_serial_modbus);
    }
    close();
}

bool SerialPort::open(speed_t baud_rate, bool report_failure) {
    if (is_open_) {
        print_warning("Warning: Port ", port_name_, " is already open.");
        return true;
    }

    not_a_serial_device_ = false;
    if (const SerialDeviceProblem problem = serialDeviceProblem(port_name_);
        problem != SerialDeviceProblem::none) {
        not_a_serial_device_ = true;
        if (report_failure) {
            print_error(describe(problem, port_name_));
        }
        return false;
    }
    fd_ = ::open(port_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ == -1) {
        if (report_failure) {
            print_error("Error: Failed to open serial port ", port_name_, " - ",
                        std::strerror(errno));
        }
        return false;
    }
    // Back to blocking I/O; with VMIN and VTIME at 0 a read still returns at once.
    fcntl(fd_, F_SETFL, 0);

    termios options{};
    if (tcgetattr(fd_, &options) != 0) {
        const int error = errno;
        // A character device that is no terminal (/dev/null, /dev/zero): no line to set up.
        not_a_serial_device_ = error == ENOTTY;
        if (report_failure && not_a_serial_device_) {
            print_error("错误：串口路径 ", quoted_for_log(port_name_, 300),
                        " 不是终端设备（tcgetattr: ", std::strerror(error),
                        "），请检查命令行参数。");
        } else if (report_failure) {
            print_error("Error: tcgetattr failed - ", std::strerror(error));
        }
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    cfsetispeed(&options, baud_rate);
    cfsetospeed(&options, baud_rate);

    // 8N1, receiver on, modem lines ignored.
    options.c_cflag &= ~PARENB;
    options.c_cflag &= ~CSTOPB;
    options.c_cflag &= ~CSIZE;
    options.c_cflag |= CS8;
    options.c_cflag |= (CREAD | CLOCAL);
    // No software flow control, no line editing, echo or signals, no output processing.
    options.c_iflag &= ~(IXON | IXANY | IXOFF);
    options.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    options.c_oflag &= ~OPOST;
    // A raw line: every byte value arrives as sent (no CR/LF translation, no stripping to 7
    // bits, no break or parity marking, no extended input processing). Terminal defaults
    // would turn every 0x0D of a report into 0x0A.
    options.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK);
    options.c_lflag &= ~(ECHONL | IEXTEN);
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = 0;

    if (tcsetattr(fd_, TCSANOW, &options) != 0) {
        if (report_failure) {
            print_error("Error: tcsetattr failed - ", std::strerror(errno));
        }
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // Whatever waited on the line before we took it over is stale.
    tcflush(fd_, TCIOFLUSH);

    line_failed_ = false;
    is_open_ = true;
    print_info("Serial port ", port_name_, " opened successfully.");
    return true;
}

void SerialPort::close() {
    // The listener must be gone before the descriptor is closed or reused.
    stopListening();
    if (is_open_) {
        is_open_ = false;
        ::close(fd_);
        fd_ = -1;
        print_info("Serial port ", port_name_, " closed.");
    }
}

bool SerialPort::isOpen() const {
    return is_open_;
}

bool SerialPort::send(const std::vector<uint8_t>& data) {
    if (!is_open_) {
        print_error("Error: Port is not open. Cannot send data.");
        return false;
    }

    const uint16_t crc = crc16(data.data(), data.size());
    std::vector<uint8_t> data_with_crc;
    data_with_crc.reserve(data.size() + 2);
    data_with_crc.assign(data.begin(), data.end());
    data_with_crc.push_back(static_cast<uint8_t>(crc & 0xFF));  // low byte first on the line
    data_with_crc.push_back(static_cast<uint8_t>(crc >> 8));

    {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        sent_frame_ = data_with_crc;
        sent_changed_.store(true, std::memory_order_release);
    }
    const ssize_t written = ::write(fd_, data_with_crc.data(), data_with_crc.size());
    if (written < 0) {
        print_error("Error: Failed to write to serial port - ", std::strerror(errno));
        line_failed_ = true;
        return false;
    }
    if (static_cast<size_t>(written) != data_with_crc.size()) {
        print_warning("Warning: Not all bytes were written to serial port.");
    }
    return true;
}

void SerialPort::startListening(MessageHandler handler) {
    if (!is_open_) {
        print_error("Error: Cannot start listening, port is not open.");
        return;
    }
    if (listener_.running()) {
        print_warning("Warning: Listener is already running.");
        return;
    }
    // Written by stopListening so that the listener ends at once, not at its next timeout.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        print_error("Error: Cannot start listening - ", std::strerror(errno));
        return;
    }
    message_handler_ = std::move(handler);
    listener_.start([this] { listenerLoop(); });
}

void SerialPort::wakeListener() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

void SerialPort::stopListening() {
    listener_.stop();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
}

uint16_t SerialPort::crc16(const uint8_t* data, size_t len) {
    return device_protocol::crc16(data, len);
}

std::optional<std::chrono::steady_clock::time_point> SerialPort::listenerQuietSince() const {
    return listener_.liveness().get();
}

void SerialPort::listenerLoop() {
    FrameReassembler msg_buffer;
    EchoDetector echo;  // the listener's own: the frames sent come over through sent_frame_
    EchoWindow echo_window;
    {
        // A frame sent before this listener started (the one before it ended) can still echo.
        std::lock_guard<std::mutex> lock(sent_mutex_);
        if (!sent_frame_.empty()) {
            echo.sent(sent_frame_);
            echo_window.sent();
        }
        sent_changed_.store(false, std::memory_order_relaxed);
    }
    uint8_t rx_buffer[256];
    uint64_t dropped_reported = 0;
    std::optional<std::chrono::steady_clock::time_point> last_dropped_line;
    uint64_t cut_reported = 0;
    std::optional<std::chrono::steady_clock::time_point> last_cut_line;
    uint64_t crc_errors_counted = 0;
    uint64_t dropped_bytes_counted = 0;
    uint64_t cut_frames_counted = 0;

    listener_.liveness().set();
    while (!listener_.stopping()) {
        // The wake descriptor is readable once the listener is to stop.
        pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // With bytes pending, wake after a pause that no frame has inside it (a USB adapter
        // passes bytes on every few milliseconds).
        const int timeout_ms =
            msg_buffer.buffered() > 0
                ? static_cast<int>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(kStalledFramePause)
                          .count())
                : 1000;

        const int activity = waitForLine(watched, 2, timeout_ms);
        if (listener_.stopping()) {
            break;
        }
        // One steady clock reading a pass: the liveness mark, and the time of the read's frames.
        LineReadInstant read_at{std::chrono::steady_clock::now(), {}};
        listener_.liveness().set(read_at.steady);
        if (activity < 0 && errno != EINTR) {
            print_error("Error: poll() failed. - ", std::strerror(errno));
            line_failed_ = true;
            break;
        }

        if (activity == 0) {
            msg_buffer.flushStalled(message_handler_);
        } else if (activity > 0 && watched[0].revents != 0) {
            const ssize_t bytes_read = readLine(fd_, rx_buffer, sizeof(rx_buffer));
            if (bytes_read > 0) {
                read_at.wall = std::chrono::system_clock::now();
                // Sent before the bytes that echo it could come: taken over before they count.
                if (sent_changed_.load(std::memory_order_acquire)) {
                    std::lock_guard<std::mutex> lock(sent_mutex_);
                    echo.sent(sent_frame_);
                    sent_changed_.store(false, std::memory_order_relaxed);
                    echo_window.sent();
                }
                const size_t echoes = echo_window.searches(read_at.steady)
                                          ? echo.feed(rx_buffer, static_cast<size_t>(bytes_read))
                                          : 0;
                if (echoes > 0) {
                    print_warning(
                        "警告：串口设备把网关发出的指令原样回送（回显），而不是应答；"
                        "请检查设备的工作模式和串口接线。");
                }
                current_read = &read_at;
                msg_buffer.feed(rx_buffer, static_cast<size_t>(bytes_read), message_handler_);
                current_read = nullptr;
            } else if (bytes_read < 0 || (activity > 0 && lineHungUp(fd_))) {
                // A hung-up line (adapter unplugged, other end closed) stays readable and reads
                // 0 bytes forever; it ends the listener like a failed read instead of spinning.
                print_error("Error: read() failed. - ",
                            bytes_read < 0 ? std::strerror(errno) : "the line was hung up");
                line_failed_ = true;
                break;
            }
        }

        // A broken frame is counted once it is told from noise, which may be a read later
        // than its bytes were dropped: both counters are looked at.
        if (msg_buffer.droppedBytes() != dropped_bytes_counted ||
            msg_buffer.crcErrors() != crc_errors_counted ||
            msg_buffer.cutFrames() != cut_frames_counted) {
            GatewayCounters& counters = gatewayCounters();
            GatewayCounters::add(counters.dropped_bytes,
                                 msg_buffer.droppedBytes() - dropped_bytes_counted);
            GatewayCounters::add(counters.crc_errors, msg_buffer.crcErrors() - crc_errors_counted);
            GatewayCounters::add(counters.cut_frames, msg_buffer.cutFrames() - cut_frames_counted);
            dropped_bytes_counted = msg_buffer.droppedBytes();
            crc_errors_counted = msg_buffer.crcErrors();
            cut_frames_counted = msg_buffer.cutFrames();
        }
        // The lines count frames: each broken frame once, each cut one once.
        const uint64_t dropped = msg_buffer.crcErrors() - dropped_reported;
        const uint64_t cut = msg_buffer.cutFrames() - cut_reported;
        if (dropped == 0 && cut == 0) {
            continue;  // the usual case: no clock read on every read
        }
        const auto now = read_at.steady;
        if (dropped > 0 &&
            (!last_dropped_line || now - *last_dropped_line >= kDroppedFramesReportInterval)) {
            print_warning("Warning: ", dropped,
                          " received frame(s) failed the CRC check and were dropped.");
            dropped_reported += dropped;
            last_dropped_line = now;
        }
        if (cut > 0 && (!last_cut_line || now - *last_cut_line >= kDroppedFramesReportInterval)) {
            print_warning("Warning: ", cut,
                          " received frame(s) were cut short by a pause on the line and dropped.");
            cut_reported += cut;
            last_cut_line = now;
        }
    }
}
