#pragma once

// A tag's positions smoothed by a constant-velocity (alpha-beta) filter with a speed gate: a
// report farther from the predicted position than the largest believable speed goes in the
// time since the last accepted one is a jump, rejected and counted, and the filter goes on from
// its prediction. The gate is widened by the reports' own scatter, learnt from the accepted
// ones, so that noise is not taken for jumps. The second report gives the velocity, so that a
// tag that starts fast is not left behind. Three jumps in a row are the tag really elsewhere: the
// filter starts again from there. At a constant speed the filter has no lag of its own once
// settled.
//
// The filter knows no units: it works in whatever plane its caller gives it positions in, with
// the speed in that plane's units per second (raw units today; metres where a site frame maps
// the raw coordinates first). No clock of its own: the caller passes the instants.

#include <chrono>
#include <cstdint>

struct FilterSettings {
    double max_speed = 0;  // units per second; a report implying more is a jump
    double alpha = 0.4;    // the share of a report's surprise taken into the position
    double beta = 0.1;     // ... and into the velocity
};

class PositionFilter {
  public:
    using Clock = std::chrono::steady_clock;
    // The gate never allows less than this much travel at the largest speed: reports that
    // come close together are no more precise than that.
    static constexpr std::chrono::milliseconds kShortestGate{100};
    static constexpr int kJumpsToRestart = 3;

    explicit PositionFilter(FilterSettings settings);

    struct Output {
        double x = 0;
        double y = 0;
        bool rejected = false;  // the report was a jump
    };

    Output update(double x, double y, Clock::time_point at);

    uint64_t rejected() const { return rejected_; }

  private:
    FilterSettings settings_;
    bool started_ = false;
    bool moving_ = false;  // the velocity has been taken from a second report
    // The mean square of the accepted surprises: the reports' scatter, which widens the gate.
    static constexpr double kScatterWeight = 0.05;
    double scatter_sq_ = 0;
    double x_ = 0, y_ = 0, vx_ = 0, vy_ = 0;
    Clock::time_point last_{};
    int jumps_in_a_row_ = 0;
    uint64_t rejected_ = 0;
};
