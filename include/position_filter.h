#pragma once

// A tag's positions smoothed by a constant-acceleration (alpha-beta-gamma) filter with a speed
// gate: a report farther from the predicted position than the largest believable speed goes in
// the time since the last accepted one is a jump, rejected and counted, and the filter goes on
// from its prediction. The gate is widened by the reports' own scatter, learnt from the accepted
// ones, so that noise is not taken for jumps. The second report gives the velocity, so that a
// tag that starts fast is not left behind. Three jumps in a row are the tag really elsewhere: the
// filter starts again from there, as it does after a silence of kLongestGap (a velocity and an
// acceleration that old say nothing). At a constant speed, and at a constant acceleration, the
// filter has no lag of its own once settled.
//
// Why the acceleration: a tag that turns or changes its pace accelerates, and a constant-velocity
// filter lags behind it by about a * T^2 * (1 - alpha) / beta (T the time between reports): at
// 10 reports a second and 0.4 m/s^2 that is 24 mm with alpha 0.4, beta 0.1, which is more than
// the noise it takes out of reports of 10 to 30 mm. The acceleration term removes that lag, so
// the gains can be lower (more smoothing) at the same manoeuvres. The defaults are near the
// steady-state filter's for alpha 0.35 (beta = 2 (2 - alpha) - 4 sqrt(1 - alpha) = 0.075,
// gamma = beta^2 / (2 alpha) = 0.008), beta and gamma a little lower for more smoothing. The
// price: after a sudden stop the filter overshoots and takes a few seconds to settle
// (bench/quality_measure gives how far and how long).
//
// The filter knows no units: it works in whatever plane its caller gives it positions in, with
// the speed in that plane's units per second (raw units, or metres where a site frame maps the
// raw coordinates first). No clock of its own: the caller passes the instants.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

struct FilterSettings {
    double max_speed = 0;  // units per second; a report implying more is a jump
    double alpha = 0.35;   // the share of a report's surprise taken into the position
    double beta = 0.07;    // ... into the velocity (times the time between reports)
    double gamma = 0.006;  // ... and into the acceleration (times half its square)
};

class PositionFilter {
  public:
    using Clock = std::chrono::steady_clock;
    // The gate never allows less than this much travel at the largest speed: reports that
    // come close together are no more precise than that.
    static constexpr std::chrono::milliseconds kShortestGate{100};
    static constexpr int kJumpsToRestart = 3;
    // A report after a silence this long starts the filter again from it (not a jump).
    static constexpr std::chrono::seconds kLongestGap{2};

    explicit PositionFilter(FilterSettings settings);

    struct Output {
        double x = 0;
        double y = 0;
        bool rejected = false;  // the report was a jump
    };

    // Inline, into the caller: it runs on the serial listener's thread for every report of
    // every tag, where a call would add its own entry and exit and its result through memory.
    [[gnu::always_inline]] Output update(double x, double y, Clock::time_point at);

    uint64_t rejected() const { return rejected_; }

  private:
    // The clock's ticks in seconds, and the shortest gate's: multiplied, not divided, per report.
    static constexpr double kSecondsPerTick =
        static_cast<double>(Clock::period::num) / static_cast<double>(Clock::period::den);
    static constexpr double kShortestGateSeconds =
        std::chrono::duration<double>(kShortestGate).count();
    static constexpr Clock::duration kLongestGapTicks = kLongestGap;

    // A report beyond the gate: rejected, or after kJumpsToRestart in a row the new start.
    Output jump(double x, double y, Clock::time_point at, double px, double py);
    // The filter from this report on, as at the first.
    Output restart(double x, double y, Clock::time_point at, bool rejected);

    FilterSettings settings_;
    bool started_ = false;
    bool moving_ = false;  // the velocity has been taken from a second report
    // The mean square of the accepted surprises: the reports' scatter, which widens the gate.
    static constexpr double kScatterWeight = 0.05;
    double scatter_sq_ = 0;
    double x_ = 0, y_ = 0, vx_ = 0, vy_ = 0, ax_ = 0, ay_ = 0;
    Clock::time_point last_{};
    int jumps_in_a_row_ = 0;
    uint64_t rejected_ = 0;
};

inline PositionFilter::Output PositionFilter::update(double x, double y, Clock::time_point at) {
    if (!started_ || at - last_ > kLongestGapTicks) {
        return restart(x, y, at, false);
    }
    const double dt = std::max(static_cast<double>((at - last_).count()) * kSecondsPerTick, 0.0);
    const double half_dt_sq = 0.5 * dt * dt;
    const double px = x_ + vx_ * dt + ax_ * half_dt_sq;
    const double py = y_ + vy_ * dt + ay_ * half_dt_sq;
    const double rx = x - px;
    const double ry = y - py;
    // Farther from where the tag would be than the largest speed goes in the time since, and
    // the reports' own scatter (three times the RMS of the accepted surprises) on top.
    // Compared squared, and the scatter's root only for a report beyond the speed's part: most
    // reports are well inside it.
    const double surprise_sq = rx * rx + ry * ry;
    const double travel = settings_.max_speed * std::max(dt, kShortestGateSeconds);
    if (surprise_sq > travel * travel) {
        const double gate = travel + 3 * std::sqrt(scatter_sq_);
        if (surprise_sq > gate * gate) {
            return jump(x, y, at, px, py);
        }
    }
    jumps_in_a_row_ = 0;
    last_ = at;
    if (!moving_ && dt > 0) {
        // The second report gives the velocity: a tag that starts fast is not lagged behind.
        moving_ = true;
        vx_ = (x - x_) / dt;
        vy_ = (y - y_) / dt;
        x_ = x;
        y_ = y;
        return Output{x_, y_, false};
    }
    scatter_sq_ += kScatterWeight * (surprise_sq - scatter_sq_);
    x_ = px + settings_.alpha * rx;
    y_ = py + settings_.alpha * ry;
    if (dt > 0) {
        const double velocity_gain = settings_.beta / dt;
        const double acceleration_gain = settings_.gamma / half_dt_sq;
        vx_ += ax_ * dt + velocity_gain * rx;
        vy_ += ay_ * dt + velocity_gain * ry;
        ax_ += acceleration_gain * rx;
        ay_ += acceleration_gain * ry;
    }
    return Output{x_, y_, false};
}
