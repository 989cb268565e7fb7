#pragma once

// What the gateway has done since the process started, counted where it happens: the serial
// listener counts the frames and bytes, the MQTT layer the connections and dropped messages, the
// command channel the answers and refusals. Each count is one relaxed atomic increment on its
// path; the health message and the service status read a snapshot.

#include <atomic>
#include <cstdint>

struct GatewayCounts {
    uint64_t reports = 0;        // report frames stored
    uint64_t crc_errors = 0;     // frames dropped for a bad CRC
    uint64_t dropped_bytes = 0;  // bytes skipped to find a frame start
    uint64_t reopens = 0;        // times the serial port was opened again after a loss
    uint64_t connections = 0;    // successful broker connections
    uint64_t losses = 0;         // broker connections lost
    uint64_t oversized = 0;      // messages dropped for their size
    uint64_t answered = 0;       // position messages published
    uint64_t refused = 0;        // requests and commands refused by a rule
    uint64_t bindings = 0;       // bound application topics (a level, not a count)
    uint64_t cut_frames = 0;     // frames cut short by a pause on the line

    bool operator==(const GatewayCounts&) const = default;
};

class GatewayCounters {
  public:
    using Counter = std::atomic<uint64_t>;

    Counter reports{0};
    Counter crc_errors{0};
    Counter dropped_bytes{0};
    Counter reopens{0};
    Counter connections{0};
    Counter losses{0};
    Counter oversized{0};
    Counter answered{0};
    Counter refused{0};
    Counter bindings{0};
    Counter cut_frames{0};

    static void add(Counter& counter, uint64_t n = 1) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }

    GatewayCounts snapshot() const;
};

// The process's counters.
GatewayCounters& gatewayCounters();
