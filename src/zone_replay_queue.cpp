/*
 * Holds events in arrival order up to a capacity, giving up the oldest first, and hands them all
 * over in one take.
 */
#include "zone_replay_queue.h"

bool ZoneReplayQueue::push(ZoneEvent event) {
    bool dropped = false;
    // With no capacity the new event itself is lost, as there is no oldest one to pop.
    if (capacity_ == 0) {
        ++dropped_;
        ++dropped_since_take_;
        return true;
    }
    if (events_.size() >= capacity_) {
        events_.pop_front();
        ++dropped_;
        ++dropped_since_take_;
        dropped = true;
    }
    events_.push_back(std::move(event));
    return dropped;
}

std::vector<ZoneEvent> ZoneReplayQueue::take() {
    std::vector<ZoneEvent> events(std::make_move_iterator(events_.begin()),
                                  std::make_move_iterator(events_.end()));
    events_.clear();
    dropped_since_take_ = 0;
    for (ZoneEvent& event : events) {
        event.replayed = true;
    }
    return events;
}
