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

bool TakeoverRule::connectionLostAfterFailures() {
    short_connections_ = 0;
    return false;
}

bool TakeoverRule::asksToWait(int reason_code) {
    constexpr int kServerUnavailable = 0x88;
    constexpr int kServerBusy = 0x89;
    constexpr int kQuotaExceeded = 0x97;
    constexpr int kConnectionRateExceeded = 0x9F;
    return reason_code == kServerUnavailable || reason_code == kServerBusy ||
           reason_code == kQuotaExceeded || reason_code == kConnectionRateExceeded;
}

bool TakeoverRule::sessionTakenOver() {
    if (backingOff()) {
        return false;  // said already for this run
    }
    short_connections_ = kShortConnectionsForTakeover;
    return true;
}
