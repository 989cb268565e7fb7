#pragma once

// Bounds on what arrives and on the lines it causes: a count of dropped things that is reported
// in one line at most every interval, and the size bound of incoming messages, applied before
// anything copies or parses them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// Counts what is dropped, for a line at most every `interval`.
class DropCount {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DropCount(std::chrono::seconds interval) : interval_(interval) {}

    // True when the caller is to print its line now; `dropped` is then the count since the last
    // line, this one included.
    bool add(Clock::time_point now, uint64_t& dropped);
    // What was dropped since the last line, once the interval has passed (0: nothing to say).
    uint64_t due(Clock::time_point now);

  private:
    const std::chrono::seconds interval_;
    std::mutex mutex_;
    uint64_t pending_ = 0;
    std::optional<Clock::time_point> last_line_;
};

// Messages larger than `max_bytes` (GATEWAY_MAX_MESSAGE_BYTES) are dropped with one warning line
// naming the topic and the size, and the rest of a flood of them is counted in one line every
// 10 s. 0 admits every size.
class MessageSizeBound {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kReportInterval{10};

    explicit MessageSizeBound(std::size_t max_bytes = 0) : max_bytes_(max_bytes) {}

    void setMaxBytes(std::size_t max_bytes) { max_bytes_ = max_bytes; }
    std::size_t maxBytes() const { return max_bytes_; }

    // Whether a message of `size` bytes on `topic` may be handled; a refused one is reported.
    bool admits(const std::string& topic, std::size_t size);
    // Prints the count of those refused since the last line, when one is due.
    void reportDue(Clock::time_point now);

  private:
    std::size_t max_bytes_;
    DropCount dropped_{kReportInterval};
    std::mutex latest_mutex_;
    std::string latest_;  // the topic and size of the latest refused, for the count's line
};
