#pragma once

// A tag's link figures over a sliding window: the report rate, the longest gap between two
// reports, and the age of the last one. The window is kept as a fixed number of buckets (a
// long window costs no more memory than a short one); the rate counts the reports of the
// buckets within the window, so it is exact to about one bucket's share (1 %). No clock of its own:
// the caller passes the instants.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct TagLinkFigures {
    double rate_hz = 0;      // reports per second over the window, to two decimals
    int64_t gap_max_ms = 0;  // the longest gap ending in the window, the open one included
    int64_t age_ms = 0;      // since the last report

    bool operator==(const TagLinkFigures&) const = default;
};

// {"rate_hz":9.98,"gap_max_ms":120,"age_ms":35,"ts":...}
std::string tagLinkPayload(const TagLinkFigures& figures, int64_t ts);

class TagLinkWindow {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kBuckets = 100;

    explicit TagLinkWindow(std::chrono::milliseconds window = std::chrono::seconds(10));

    void report(Clock::time_point at);

    // The figures at `now`; none before the first report.
    std::optional<TagLinkFigures> figures(Clock::time_point now) const;

  private:
    struct Bucket {
        int64_t index = -1;  // the bucket's number since the clock's epoch; -1: empty
        uint32_t reports = 0;
        int64_t gap_max_ns = 0;  // the longest gap ending in it
    };

    int64_t bucketOf(Clock::time_point at) const;

    std::chrono::nanoseconds window_;
    std::chrono::nanoseconds width_;
    std::array<Bucket, kBuckets> buckets_{};
    std::optional<Clock::time_point> first_;
    std::optional<Clock::time_point> last_;
};
