#pragma once

// The zone events that happened while the broker was away, in order, for publishing after the
// reconnection with their own ts and "replayed":true. Bounded: past the capacity the oldest is
// dropped and counted, so that a long outage costs a known amount of memory and the health
// message can say what a restart would lose.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "zone_rule.h"

class ZoneReplayQueue {
  public:
    static constexpr std::size_t kCapacity = 10000;

    explicit ZoneReplayQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Keeps `event`; true when the oldest had to be dropped for it.
    bool push(ZoneEvent event);
    // Every event held, oldest first, each marked replayed; the queue is then empty.
    std::vector<ZoneEvent> take();

    std::size_t held() const { return events_.size(); }
    // Dropped since the last take(), and since the start.
    uint64_t droppedSinceTake() const { return dropped_since_take_; }
    uint64_t dropped() const { return dropped_; }

  private:
    std::size_t capacity_;
    std::deque<ZoneEvent> events_;
    uint64_t dropped_ = 0;
    uint64_t dropped_since_take_ = 0;
};
