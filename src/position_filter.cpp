#include "position_filter.h"

#include <algorithm>
#include <cmath>

PositionFilter::PositionFilter(FilterSettings settings) : settings_(settings) {}

PositionFilter::Output PositionFilter::update(double x, double y, Clock::time_point at) {
    if (!started_) {
        started_ = true;
        x_ = x;
        y_ = y;
        vx_ = vy_ = 0;
        last_ = at;
        return Output{x_, y_, false};
    }
    const double dt = std::max(std::chrono::duration<double>(at - last_).count(), 0.0);
    const double px = x_ + vx_ * dt;
    const double py = y_ + vy_ * dt;
    const double rx = x - px;
    const double ry = y - py;
    const double gate_dt = std::max(dt, std::chrono::duration<double>(kShortestGate).count());
    // Farther from where the tag would be than the largest speed goes in the time since, and
    // the reports' own scatter (three times the RMS of the accepted surprises) on top.
    // Compared squared: no root of the surprise on the listener's path.
    const double surprise_sq = rx * rx + ry * ry;
    const double gate = settings_.max_speed * gate_dt + 3 * std::sqrt(scatter_sq_);
    if (surprise_sq > gate * gate) {
        ++rejected_;
        if (++jumps_in_a_row_ < kJumpsToRestart) {
            return Output{px, py, true};  // the state stays at the last accepted report
        }
        // The tag is there: start again from it.
        x_ = x;
        y_ = y;
        vx_ = vy_ = 0;
        moving_ = false;
        scatter_sq_ = 0;
        last_ = at;
        jumps_in_a_row_ = 0;
        return Output{x_, y_, true};
    }
    jumps_in_a_row_ = 0;
    if (!moving_ && dt > 0) {
        // The second report gives the velocity: a tag that starts fast is not lagged behind.
        moving_ = true;
        vx_ = (x - x_) / dt;
        vy_ = (y - y_) / dt;
        x_ = x;
        y_ = y;
        last_ = at;
        return Output{x_, y_, false};
    }
    scatter_sq_ += kScatterWeight * (surprise_sq - scatter_sq_);
    x_ = px + settings_.alpha * rx;
    y_ = py + settings_.alpha * ry;
    if (dt > 0) {
        vx_ += settings_.beta / dt * rx;
        vy_ += settings_.beta / dt * ry;
    }
    last_ = at;
    return Output{x_, y_, false};
}
