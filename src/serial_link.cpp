/*
 * Keeps a serial device reporting and tracks the state of its line. The listener's callback stamps
 * the time of each report, and tick, which has to be called regularly, compares that time with the
 * allowed silence. From this tick repeats the start command, or closes a failed port and reopens
 * it later. mutex_ serialises tick, setSilence and stop; the callback does not take it.
 */
#include "serial_link.h"

#include <cstdio>
#include <iostream>

#include "console_line.h"
#include "device_protocol.h"
#include "gateway_counters.h"

namespace {

bool isReportFrame(const std::vector<uint8_t>& frame) {
    using namespace device_protocol;
    // Keeps the index below in range; a shorter frame is no sign of a streaming device.
    if (frame.size() < kMinReportLength) {
        return false;
    }
    const uint8_t func_code = frame[kFunctionCodeOffset];
    return func_code == kReadHoldingRegisters || func_code == kReadInputRegisters;
}

}  // namespace

// The frame must already have passed isExceptionResponse, as the offsets are not checked here.
// Clearing the exception bit gives the function that was refused: 0x90 becomes 0x10.
std::string exceptionResponseLine(const std::vector<uint8_t>& frame) {
    using namespace device_protocol;
    const uint8_t function = frame[kFunctionCodeOffset] & static_cast<uint8_t>(~kExceptionBit);
    const uint8_t code = frame[kExceptionCodeOffset];
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", code);
    const std::string name = exceptionName(code);
    const std::string code_text = std::string("异常码 ") + hex + "（" +
                                  (name.empty() ? "Modbus 未定义的异常码" : name) + "）";
    if (function == kWriteMultipleRegisters) {
        return "错误：串口设备以 Modbus 异常应答拒绝了连续读取指令：" + code_text + "。";
    }
    std::snprintf(hex, sizeof hex, "%02X", function);
    return std::string("错误：串口设备发来 Modbus 异常应答（功能码 0x") + hex + "）：" + code_text +
           "。";
}

const char* serialStatusName(SerialStatus status) {
    switch (status) {
        case SerialStatus::opening:
            return "opening";
        case SerialStatus::streaming:
            return "streaming";
        case SerialStatus::silent:
            return "silent";
        case SerialStatus::lost:
            return "lost";
        case SerialStatus::stopped:
            return "stopped";
    }
    return "lost";
}

SerialLink::SerialLink(SerialPort& port, SerialPort::MessageHandler handler,
                       SerialLinkSettings settings, StatusCallback on_status)
    : port_(port),
      handler_(std::move(handler)),
      settings_(std::move(settings)),
      on_status_(std::move(on_status)) {}

SerialLink::~SerialLink() {
    // First, so that no tick can reopen the port and start a new listener. The old one must then
    // end because its callback uses this object.
    stop();
    port_.stopListening();
}

void SerialLink::startListening() {
    port_.startListening([this](const std::vector<uint8_t>& frame) {
        if (isReportFrame(frame)) {
            // The time the bytes were read, so slow handling does not make a report look newer.
            last_report_.set(lineReadInstant().steady);
        } else if (device_protocol::isExceptionResponse(frame.data(), frame.size())) {
            print_error(exceptionResponseLine(frame));
        }
        if (handler_) {
            handler_(frame);
        }
    });
}

bool SerialLink::writeStartCommand() {
    // Stamped even when the send fails, so tick waits a full silence before trying again.
    last_start_sent_ = Clock::now();
    if (!port_.send(settings_.start_command)) {
        print_error("错误：连续读取指令未能发送到串口设备。");
        return false;
    }
    return true;
}

bool SerialLink::sendStartCommand() {
    const bool sent = writeStartCommand();
    if (sent) {
        print_info("已发送连续读取指令到串口设备。");
    }
    return sent;
}

void SerialLink::setStatus(SerialStatus status) {
    // The callback runs only on a change. tick calls this with mutex_ held, so the callback must
    // not call tick, setSilence or stop.
    if (status_.exchange(status) != status && on_status_) {
        on_status_(status);
    }
}

void SerialLink::tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        return;
    }
    const Clock::time_point now = Clock::now();

    if (status_ == SerialStatus::lost) {
        if (now - last_open_attempt_ < settings_.reopen_interval) {
            return;
        }
        last_open_attempt_ = now;
        if (!port_.open(settings_.speed, false)) {
            return;  // quietly: the loss has been reported once
        }
        GatewayCounters::add(gatewayCounters().reopens);
        // Before listening starts: a report from before the loss must not count, and clearing
        // later could erase a new one.
        last_report_.clear();
        startListening();
        setStatus(SerialStatus::opening);
        sendStartCommand();
        return;
    }

    if (port_.lineFailed() || !port_.isOpen()) {
        print_error("错误：串口 ", port_.portName(), " 的连接已中断，关闭串口，每秒尝试重新打开。");
        // This also ends the listener, so the reopened port can start a fresh one.
        port_.close();
        last_open_attempt_ = now;
        setStatus(SerialStatus::lost);
        return;
    }

    const std::optional<Clock::time_point> last_report = last_report_.get();
    if (settings_.silence == std::chrono::milliseconds::zero()) {
        if (last_report) {
            setStatus(SerialStatus::streaming);  // and so it stays: no silence is watched for
        }
        return;
    }
    // A report may arrive after now was read; the difference is then negative and still counts as
    // fresh.
    if (last_report && now - *last_report < settings_.silence) {
        setStatus(SerialStatus::streaming);
        return;
    }
    // Counting from the later of report and command spaces the repeats. With a silence of 5 s and
    // the last report at 10 s, the command goes out at about 15 s and again at 20 s.
    const Clock::time_point quiet_since =
        last_report ? std::max(*last_report, last_start_sent_) : last_start_sent_;
    if (now - quiet_since >= settings_.silence) {
        const double seconds = std::chrono::duration<double>(settings_.silence).count();
        print_line_as(std::cout, LinePriority::warning, "警告：串口设备 ", seconds,
                      " 秒内没有发送有效报告，重新发送连续读取指令。");
        setStatus(SerialStatus::silent);
        writeStartCommand();
    }
}

void SerialLink::setSilence(std::chrono::milliseconds silence) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes effect at the next tick; zero ends the watch for silence.
    settings_.silence = silence;
}

// Waits for a running tick, and later ones do nothing. The port stays open and its listener goes
// on.
void SerialLink::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
}
