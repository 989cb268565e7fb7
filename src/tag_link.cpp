/*
 * Measures how steadily a tag reports over a sliding window and writes the figures as JSON. report
 * files each arrival in a ring of kBuckets time buckets, and figures adds up those that still lie
 * in the window, so memory stays the same at any report rate.
 */
#include "tag_link.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

std::string tagLinkPayload(const TagLinkFigures& figures, int64_t ts) {
    // The ordered variant keeps the fields in the order they are set; the plain json type sorts
    // them by name.
    nlohmann::ordered_json message;
    message["rate_hz"] = figures.rate_hz;
    message["gap_max_ms"] = figures.gap_max_ms;
    message["age_ms"] = figures.age_ms;
    message["ts"] = ts;
    return message.dump();
}

// The width is at least 1 ns, so a tiny or zero window cannot make bucketOf divide by zero.
TagLinkWindow::TagLinkWindow(std::chrono::milliseconds window)
    : window_(window),
      width_(std::max<std::chrono::nanoseconds>(window_ / kBuckets, std::chrono::nanoseconds(1))) {}

int64_t TagLinkWindow::bucketOf(Clock::time_point at) const {
    return at.time_since_epoch() / width_;
}

void TagLinkWindow::report(Clock::time_point at) {
    const int64_t index = bucketOf(at);
    Bucket& bucket = buckets_[static_cast<std::size_t>(index) % kBuckets];
    // Indexes kBuckets apart share a slot; a different index means the slot holds an earlier round
    // and starts over.
    if (bucket.index != index) {
        bucket = Bucket{index, 0, 0};
    }
    ++bucket.reports;
    if (last_) {
        // A gap belongs to the bucket of the report that ended it, in full, even if it began
        // before the window.
        bucket.gap_max_ns = std::max<int64_t>(bucket.gap_max_ns, (at - *last_).count());
    }
    if (!first_) {
        first_ = at;
    }
    last_ = at;
}

std::optional<TagLinkFigures> TagLinkWindow::figures(Clock::time_point now) const {
    if (!last_) {
        return std::nullopt;
    }
    // The buckets of the window: the current one and the kBuckets - 1 before it.
    const int64_t current = bucketOf(now);
    const int64_t oldest = current - static_cast<int64_t>(kBuckets) + 1;
    uint64_t reports = 0;
    // The silence since the last report counts as a gap too, so the figure grows while a tag is
    // quiet.
    int64_t gap_max_ns = std::max<int64_t>((now - *last_).count(), 0);
    for (const Bucket& bucket : buckets_) {
        // A slot no report has reused still holds its old round; its index rules it out.
        if (bucket.index >= oldest && bucket.index <= current) {
            reports += bucket.reports;
            gap_max_ns = std::max(gap_max_ns, bucket.gap_max_ns);
        }
    }
    // The time those buckets cover, no longer than the tag has been reporting (the window of
    // a tag that began a moment ago is that moment).
    const Clock::time_point covered_from = std::max(Clock::time_point(width_ * oldest), *first_);
    const double seconds = std::chrono::duration<double>(now - covered_from).count();
    TagLinkFigures figures;
    // Rounded to two decimals: 25 reports in 3 s give 8.33. With no time covered the rate is 0.
    figures.rate_hz =
        seconds > 0 ? std::round(static_cast<double>(reports) / seconds * 100) / 100 : 0;
    figures.gap_max_ms = gap_max_ns / 1'000'000;
    figures.age_ms = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_).count(), 0);
    return figures;
}
