#pragma once

// The position stream's own thread: the serial listener hands each stored report over in a
// few instructions (the tag's slot, and a wake-up only when its message is due before the
// thread would wake anyway) and never waits for the broker; this thread applies the stream's
// rules and publishes what is due.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "steady_mark.h"
#include "tag_stream.h"

class TagStreamPublisher {
  public:
    using Clock = std::chrono::steady_clock;
    // Hands one retained message to the broker connection, without waiting for it; a message
    // it cannot take is dropped (the next one of the tag carries the newer state anyway).
    using Publish = std::function<void(const std::string& topic, const std::string& payload)>;

    // `topic_prefix` is followed by the tag number: "positioning/<device id>/tags/".
    TagStreamPublisher(std::string topic_prefix, TagStreamTiming timing, Publish publish);
    // stop()
    ~TagStreamPublisher();

    TagStreamPublisher(const TagStreamPublisher&) = delete;
    TagStreamPublisher& operator=(const TagStreamPublisher&) = delete;

    // A stored report, on the serial listener's thread: taken at this instant.
    void report(unsigned tag, uint16_t x, uint16_t y);

    // Publishes every tag's current state again (after a reconnection), on this thread.
    void republishAll();

    // Another interval and absence time (a reload), from the next pass of the thread on.
    void setTiming(TagStreamTiming timing);

    // Publishes an absent message for every present tag, then ends the thread; later reports
    // are ignored. Returns once the messages have been handed over.
    void stop();

    // The topic of a tag's messages.
    std::string topicOf(int tag) const;

    // Since when a publishing pass has been under way, if one is (its liveness).
    std::optional<Clock::time_point> busySince() const;

  private:
    void run();
    void publishAll(const std::vector<TagStreamMessage>& messages);

    const std::string topic_prefix_;
    const Publish publish_;
    std::mutex mutex_;
    std::condition_variable wake_;
    TagStream stream_;
    bool woken_ = false;
    // While the thread waits: until when (none: until it is woken). A report due later than
    // that does not wake it.
    bool waiting_ = false;
    std::optional<Clock::time_point> waiting_until_;
    bool republish_ = false;
    bool stopping_ = false;
    SteadyMark busy_since_;
    std::thread thread_;
};
