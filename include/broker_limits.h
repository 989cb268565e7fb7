#pragma once

// The sizes the broker of the moment sets: the Maximum Packet Size of its CONNACK bounds every
// publish (one beyond it would make the broker end the connection, 0x95 Packet too large), and
// a large message dropped for its size on MQTT 3.1.1 asks for a new client. No library calls and
// no clock of its own: the MQTT controller tells it the sizes and the time and says the lines.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "message_bound.h"

class BrokerLimits {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kReportInterval{10};
    // A message dropped for its size that the library read whole (3.1.1 knows no Maximum
    // Packet Size) and larger than this matters for the library's read buffer, which keeps the
    // size of the largest message read for the client's life.
    static constexpr std::size_t kRenewAfterDropAbove = 1 << 20;

    // A connection of `version` (5 or 4) was made; `maximum`: its CONNACK's Maximum Packet
    // Size, 0 for none.
    void connected(int version, std::uint32_t maximum);
    std::uint32_t maximum() const { return maximum_.load(std::memory_order_relaxed); }

    // A PUBLISH about to go out, and whether it fits.
    struct Verdict {
        bool fits = true;
        std::size_t bytes = 0;  // the whole packet's
        bool say = false;       // the line about those refused is due now
        uint64_t dropped = 0;   // refused since the last line, this one included (with say)
    };
    Verdict check(std::size_t topic_bytes, std::size_t payload_bytes, int qos,
                  std::size_t properties_bytes, Clock::time_point now);

    // An arriving message of `bytes` was dropped for its size.
    void droppedIncoming(std::size_t bytes);
    // The size of such a message that the library's read buffer still holds (0: none), once:
    // the connection is then renewed on a new client, which gives the memory back.
    std::size_t takeHeld() { return held_.exchange(0); }

  private:
    std::atomic<int> version_{0};
    std::atomic<std::uint32_t> maximum_{0};
    std::atomic<std::size_t> held_{0};
    DropCount refused_{kReportInterval};
};

// The error of a publish on `topic` refused by `verdict` (said when verdict.say) for the
// broker's `maximum`; `response`: an answer on a Response Topic.
std::string too_large_line(const std::string& topic, const BrokerLimits::Verdict& verdict,
                           std::uint32_t maximum, bool response);
// Why the connection is made again on a new client: `held` bytes of a dropped message stay in
// the library's read buffer.
std::string held_buffer_cause(std::size_t held);
