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
    const double gate_dt =
        std::max(dt, std::chrono::duration<double>(kShortestGate).count());
    if (std::hypot(rx, ry) > settings_.max_speed * gate_dt) {
        ++rejected_;
        if (++jumps_in_a_row_ < kJumpsToRestart) {
            return Output{px, py, true};  // the state stays at the last accepted report
        }
        // The tag is there: start again from it.
        x_ = x;
        y_ = y;
        vx_ = vy_ = 0;
        last_ = at;
        jumps_in_a_row_ = 0;
        return Output{x_, y_, true};
    }
    jumps_in_a_row_ = 0;
    x_ = px + settings_.alpha * rx;
    y_ = py + settings_.alpha * ry;
    if (dt > 0) {
        vx_ += settings_.beta / dt * rx;
        vy_ += settings_.beta / dt * ry;
    }
    last_ = at;
    return Output{x_, y_, false};
}
