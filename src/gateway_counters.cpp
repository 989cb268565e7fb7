/*
 * Holds the process-wide event counters and copies them into a plain struct for reporting.
 */
#include "gateway_counters.h"

namespace {

uint64_t read(const GatewayCounters::Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

GatewayCounts GatewayCounters::snapshot() const {
    // Each counter is loaded on its own with relaxed order, so the figures need not belong to one
    // instant.
    GatewayCounts counts;
    counts.reports = read(reports);
    counts.crc_errors = read(crc_errors);
    counts.dropped_bytes = read(dropped_bytes);
    counts.reopens = read(reopens);
    counts.connections = read(connections);
    counts.losses = read(losses);
    counts.oversized = read(oversized);
    counts.answered = read(answered);
    counts.refused = read(refused);
    counts.bindings = read(bindings);
    counts.cut_frames = read(cut_frames);
    return counts;
}

GatewayCounters& gatewayCounters() {
    // Built on the first call, which C++ makes thread-safe.
    static GatewayCounters counters;
    return counters;
}
