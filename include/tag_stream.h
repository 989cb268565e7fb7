#pragma once

// The rules of the position stream, without a clock or a broker of their own: each tag that
// reports gets a message at once when its last one is at least an interval old, otherwise the
// latest report waits for the interval's end (coalesced, never queued); a tag silent for the
// absence time gets one message saying it is absent, and its next report makes it present
// again. The caller feeds reports with the instants they were taken and asks what is due.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TagStreamTiming {
    // At most one message per tag per interval.
    std::chrono::milliseconds interval{100};
    // A tag that reported and then sends nothing for this long is absent.
    std::chrono::milliseconds absent_after{5000};
    // A present message expires on the broker after this (MQTT 5's Message Expiry Interval),
    // so that a gateway that died leaves no tag present for ever; zero: never.
    std::chrono::seconds present_expiry{0};
};

// The expiry of a present message: three absence times and an interval, in whole seconds
// rounded up. A tag that stays present is published again at most an absence time and an
// interval after its last message, well within it; one that stays silent is published absent
// (which never expires) in that time too.
std::chrono::seconds presentExpiry(const TagStreamTiming& timing);

// The filter's position for one report (GATEWAY_FILTER): in raw units, or in metres when the
// filter works in a site's frame (its message then carries `filtered_metres`, and its owner
// maps them back into `filtered` once per message). Handed over by pointer: nothing to copy
// without the filter.
struct FilteredReport {
    double x = 0;  // raw units, unless in_metres
    double y = 0;
    bool in_metres = false;
    double x_m = 0;
    double y_m = 0;
};

// One message of the stream: the tag's latest report and whether it is present.
struct TagStreamMessage {
    int id = 0;
    bool present = false;
    uint64_t seq = 0;  // the tag's report frames since the start
    int64_t ts = 0;    // wall clock of the latest report, milliseconds since the Unix epoch
    uint16_t x = 0;
    uint16_t y = 0;
    bool synced = true;  // the system clock was synchronised when the report was taken
    // The filtered position beside the raw one (GATEWAY_FILTER), published as "xf" and "yf".
    std::optional<std::pair<double, double>> filtered{};
    // The message's expiry on the broker (present messages only); zero: none.
    std::chrono::seconds expiry{0};
    // With the filter and a site frame: the filtered position in metres, as "xmf" and "ymf".
    std::optional<std::pair<double, double>> filtered_metres{};

    bool operator==(const TagStreamMessage&) const = default;
};

// Compact JSON, keys in the JSON library's order: {"id":3,"present":true,"seq":7,"ts":...,
// "x":120,"y":45}; while the clock was not synchronised it carries "synced":false too, and
// with the filter "xf" and "yf" (one decimal) beside "x" and "y", and with a site frame "xmf"
// and "ymf" (metres, three decimals, as the site's "xm" and "ym") beside those.
std::string tagStreamPayload(const TagStreamMessage& message);

class TagStream {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFirstTag = 1;
    static constexpr int kLastTag = 20;

    explicit TagStream(TagStreamTiming timing);

    // A report of `tag` (others are ignored) taken off the line at `now` (`wall_ms` on the wall
    // clock). When the tag had nothing waiting: the instant its message is due (`now` when it
    // may go at once), for a caller that sleeps until later to wake up then; otherwise none
    // (the message already waiting carries this report). A tag's ts never goes back: after a
    // step of the clock backwards its reports keep the latest ts until the clock has caught up.
    // `synced`: whether the system clock was synchronised when the report was taken.
    // `filtered`: the filter's position for this report, when the filter is on.
    std::optional<Clock::time_point> report(int tag, uint16_t x, uint16_t y, int64_t wall_ms,
                                            Clock::time_point now, bool synced = true,
                                            const FilteredReport* filtered = nullptr);

    // Where the filter puts its position for the tag's next report (1 to 20), which report()
    // then takes with `filtered` pointing there: written in place, not copied.
    FilteredReport& filteredSlot(int tag) { return tags_[static_cast<std::size_t>(tag)].filtered; }

    // Appends to `out` the messages due at `now`; returns when the next one may be due (none
    // while no tag is present or waiting).
    std::optional<Clock::time_point> due(Clock::time_point now, std::vector<TagStreamMessage>& out);

    // Appends the current state of every tag that has reported (a reconnection: the broker may
    // have lost the retained messages); each counts as that tag's message at `now`.
    void current(Clock::time_point now, std::vector<TagStreamMessage>& out);

    // Appends an absent message for every present tag (an orderly stop) and marks them absent.
    void markAllAbsent(std::vector<TagStreamMessage>& out);

    // Another interval and absence time from now on (a reload); every tag keeps its state.
    void setTiming(TagStreamTiming timing) { timing_ = timing; }

  private:
    struct Tag {
        bool reported = false;
        bool present = false;  // as last published
        bool waiting = false;  // a report not yet published
        bool published = false;
        uint64_t seq = 0;
        int64_t ts = 0;
        uint16_t x = 0;
        uint16_t y = 0;
        bool synced = true;
        bool filtered_set = false;
        FilteredReport filtered;
        Clock::time_point last_report{};
        Clock::time_point last_message{};
    };

    void emit(int id, Tag& tag, bool present, Clock::time_point now,
              std::vector<TagStreamMessage>& out);
    bool silent(const Tag& tag, Clock::time_point now) const;

    TagStreamTiming timing_;
    std::array<Tag, kLastTag + 1> tags_{};  // slot 0 unused
};
