/*
 * Each turn of the loop sleeps until the pty, a signal or the nearest deadline needs attention. It
 * then handles a signal, takes in request bytes, closes an unfinished request after a silence,
 * lets the stream make its reports and writes what is due. Requests pass from the framer through
 * the slave to the line, and an output mode they set starts or stops the stream. Responses and
 * reports share one line timeline and so queue behind one another.
 */
#pragma once

// One thread, one poll loop: requests in, responses and reports out, signals as events.

#include "device.h"
#include "stream.h"

namespace sim {

class Simulator {
  public:
    Simulator(const Options& options, int master, int signal_fd, uint64_t seed)
        : master_(master),
          signal_fd_(signal_fd),
          faults_(options, seed),
          line_(master, options.baud, faults_, log_, options.verbose),
          stream_(options, line_, faults_, log_) {}

    int run() {
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
            // Asked for only while output is stuck: a writable pty would otherwise end every poll
            // at once and spin the loop.
            if (line_.blocked()) {
                fds[0].events |= POLLOUT;
            }
            timespec timeout = timeoutUntilNextEvent();
            const int ready = ppoll(fds, 2, &timeout, nullptr);
            if (ready < 0 && errno != EINTR) {
                Log::error(systemError("poll failed"));
                return 1;
            }
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signal_fd_, &info, sizeof info) == sizeof info) {
                    if (info.ssi_signo == SIGUSR1) {
                        // The slave's registers and the stream's running state are separate, so
                        // both have to be reset. Bytes already queued on the line still go out.
                        slave_.powerCycle();
                        stream_.stop();
                        log_.line("power: cycled, registers cleared");
                    } else {
                        log_.line(std::string("stopping on SIG") + sigabbrev_np(info.ssi_signo));
                        stream_.stop();
                        return 0;
                    }
                }
            }
            const auto now = Clock::now();
            if (fds[0].revents & POLLIN) {
                receive(now);
            }
            // Comes after the read, because bytes that have just arrived renew `last_rx_` and so
            // postpone the end of the request.
            if (framer_.hasPending() && now - last_rx_ >= kInterFrameGap) {
                handle(framer_.flushIdle(), now);
            }
            stream_.tick(now);
            line_.flush(Clock::now());
        }
    }

  private:
    timespec timeoutUntilNextEvent() const {
        const auto now = Clock::now();
        auto wake = now + std::chrono::seconds(1);
        if (auto due = line_.nextDue()) {
            wake = std::min(wake, *due);
        }
        if (auto due = stream_.nextWake()) {
            wake = std::min(wake, *due);
        }
        if (framer_.hasPending()) {
            wake = std::min(wake, last_rx_ + kInterFrameGap);
        }
        // A deadline already past gives a wait of zero; ppoll refuses a negative timeout. A wait
        // of 250 ms becomes 0 s and 250000000 ns.
        const auto wait = std::max(Clock::duration::zero(), wake - now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

    void receive(Clock::time_point now) {
        uint8_t buffer[512];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            return;  // EAGAIN, or EIO while the slave is being reopened: nothing to take
        }
        last_rx_ = now;
        handle(framer_.feed(buffer, static_cast<size_t>(n)), now);
    }

    void handle(const std::vector<modbus::RequestFramer::Event>& events, Clock::time_point now) {
        using Kind = modbus::RequestFramer::Event::Kind;
        for (const auto& event : events) {
            if (event.kind == Kind::Discarded) {
                log_.line("ignored: " + std::to_string(event.bytes.size()) + " bytes, " +
                          event.reason + ": " + modbus::hex(event.bytes));
                continue;
            }
            const RequestOutcome outcome = slave_.handle(event.bytes);
            if (outcome.ignored) {
                log_.line("ignored: request " + outcome.description + ": " +
                          modbus::hex(event.bytes));
                continue;
            }
            log_.line("rx: " + modbus::hex(event.bytes) + " (" + outcome.description + ")");
            // The response is queued before the stream starts, so the answer to a start command
            // precedes the first report. Reports queued before a stop command still go out ahead
            // of its answer.
            if (outcome.response) {
                line_.send(*outcome.response, now);
                log_.line("tx: " + modbus::hex(*outcome.response) + " (response)");
            }
            // An empty optional equals neither value, so a request that does not write the mode
            // register leaves the stream alone.
            if (outcome.output_mode == kContinuousOutput) {
                stream_.start(now);
            } else if (outcome.output_mode == kOutputOff) {
                stream_.stop();
            }
        }
        line_.flush(Clock::now());
    }

    int master_;
    int signal_fd_;
    // The line keeps references to the log and the faults, and the stream to all three, so they
    // are declared in this order and destroyed in reverse.
    Log log_;
    FaultInjector faults_;
    LineWriter line_;
    ReportStream stream_;
    ModbusSlave slave_;
    modbus::RequestFramer framer_;
    Clock::time_point last_rx_{};
};

}  // namespace sim
