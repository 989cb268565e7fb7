#include "takeover_rule.h"

bool TakeoverRule::connectionLost(std::chrono::steady_clock::duration lasted) {
    if (lasted >= kShortConnection) {
        short_connections_ = 0;
        return false;
    }
    // Capped where the pauses lengthen: a storm of any length fits the counter.
    if (short_connections_ < kShortConnectionsForTakeover) {
        ++short_connections_;
        return short_connections_ == kShortConnectionsForTakeover;
    }
    return false;
}

bool TakeoverRule::sessionTakenOver() {
    if (backingOff()) {
        return false;  // said already for this run
    }
    short_connections_ = kShortConnectionsForTakeover;
    return true;
}
