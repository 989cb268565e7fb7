#pragma once

// Sends the Home Assistant discovery configs (ha_discovery.h) from the main loop: every config
// at each connection and whenever Home Assistant says online on its birth topic (either only
// raises a flag, from any thread; the next tick, within a main-loop step, publishes), and the
// configs of a tag the first time it reports. The topics announced are kept in a state file, so
// that switching discovery off (or moving it to another prefix) removes them at the next
// connection, after a restart too, with empty retained configs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ha_discovery.h"

class HaAnnouncer {
  public:
    // Hands one retained QoS 1 message to the broker; false when it could not (disconnected).
    using Publish = std::function<bool(const std::string& topic, const std::string& payload)>;

    // Reads the topics announced before from `state_file` (empty: none are kept).
    HaAnnouncer(bool enabled, HaDiscoveryTopics topics, std::string state_file, Publish publish);

    bool enabled() const { return enabled_; }
    const HaDiscoveryTopics& topics() const { return topics_; }

    // Any thread: the next tick sends every config again (and removes what is to go).
    void announceAll();
    // The birth topic's handler: announceAll() when the message says online.
    void birthMessage(const std::string& payload);

    // The main loop: publishes what is due. `reported`: bit k set for each tag k that has
    // reported (reported_tags()).
    void tick(uint32_t reported);

    // The topics announced and not removed, in the order first announced (for the tests).
    std::vector<std::string> announced() const;

  private:
    bool publishAll(const std::vector<HaConfig>& messages);
    void save();

    const bool enabled_;
    const HaDiscoveryTopics topics_;
    const std::string state_file_;
    const Publish publish_;
    std::atomic<bool> all_due_{false};
    mutable std::mutex mutex_;  // the tick against announced()
    std::set<int> tags_;        // announced: from the state file, then as they report
    std::vector<std::string> topics_announced_;
};
