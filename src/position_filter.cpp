#include "position_filter.h"

PositionFilter::PositionFilter(FilterSettings settings) : settings_(settings) {}

PositionFilter::Output PositionFilter::jump(double x, double y, Clock::time_point at, double px,
                                            double py) {
    ++rejected_;
    if (++jumps_in_a_row_ < kJumpsToRestart) {
        return Output{px, py, true};  // the state stays at the last accepted report
    }
    // The tag is there: start again from it.
    return restart(x, y, at, true);
}

PositionFilter::Output PositionFilter::restart(double x, double y, Clock::time_point at,
                                               bool rejected) {
    started_ = true;
    x_ = x;
    y_ = y;
    vx_ = vy_ = 0;
    ax_ = ay_ = 0;
    moving_ = false;
    scatter_sq_ = 0;
    last_ = at;
    jumps_in_a_row_ = 0;
    return Output{x_, y_, rejected};
}
