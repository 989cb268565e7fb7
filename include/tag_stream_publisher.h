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
#include <utility>
#include <vector>

#include "filter_plane.h"
#include "named_thread.h"
#include "tag_link.h"
#include "tag_stream.h"

class TagStreamPublisher {
  public:
    using Clock = std::chrono::steady_clock;
    // Hands one retained message to the broker connection, without waiting for it; a message
    // it cannot take is dropped (the next one of the tag carries the newer state anyway).
    using Publish = std::function<void(const std::string& topic, const std::string& payload)>;

    // The same for a message that expires on the broker after `expiry` (MQTT 5).
    using PublishExpiring = std::function<void(const std::string& topic, const std::string& payload,
                                               std::chrono::seconds expiry)>;

    // `topic_prefix` is followed by the tag number: "positioning/<device id>/tags/".
    TagStreamPublisher(std::string topic_prefix, TagStreamTiming timing, Publish publish);
    // stop()
    ~TagStreamPublisher();

    TagStreamPublisher(const TagStreamPublisher&) = delete;
    TagStreamPublisher& operator=(const TagStreamPublisher&) = delete;

    // Whether the system clock is synchronised, asked with every report (ClockTrust); unset:
    // taken as synchronised. Set before the first report.
    void setClockSynced(std::function<bool()> synced) { clock_synced_ = std::move(synced); }

    // The messages with an expiry (present, with TagStreamTiming::present_expiry) go out
    // through this one; unset: through the plain publish, without it.
    void setPublishExpiring(PublishExpiring publish);

    // Each reporting tag's link figures over `window`, retained on topicOf(tag) + "/link" at
    // that interval (the first one a window after the tag's first report). Zero: none. Set
    // before the first report.
    void setLinkFigures(std::chrono::milliseconds window);

    // The link figures at `now` of every tag that has reported (for the health message); empty
    // without setLinkFigures.
    std::vector<std::pair<int, TagLinkFigures>> linkFigures(Clock::time_point now);

    // Each tag's positions filtered (GATEWAY_FILTER), the filtered one published beside the raw
    // one. Without a frame the filter works on the raw coordinates, `settings.max_speed` in raw
    // units per second; with the site's frame on the metres, the speed in m/s, and the messages
    // carry the filtered position in metres too. Set before the first report.
    void setFilter(FilterSettings settings, std::optional<AffineFrame> frame = std::nullopt);

    // The jumps the filter rejected, per tag that has had one; empty without the filter.
    std::vector<std::pair<int, uint64_t>> filterRejected();

    // A stored report, on the serial listener's thread: taken at this instant. `metres`: the
    // report already in the filter's frame (the zones map each report), or none.
    void report(unsigned tag, uint16_t x, uint16_t y, const SitePoint* metres = nullptr);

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

    // With a site: the fields a tag's message gains (metres, zones), put before its closing
    // brace. Set before the first report.
    using SiteFields = std::function<std::string(int tag, uint16_t x, uint16_t y)>;
    void setSiteFields(SiteFields fields) { site_fields_ = std::move(fields); }

  private:
    void run();
    void publishAll(const std::vector<TagStreamMessage>& messages,
                    const PublishExpiring& publish_expiring);
    // The link messages due at `now`, under mutex_; moves links_due_ on.
    void linkMessagesDue(Clock::time_point now,
                         std::vector<std::pair<std::string, std::string>>& out);

    const std::string topic_prefix_;
    // topicOf each tag of the stream, made once: not put together for every message.
    const std::vector<std::string> tag_topics_;
    const Publish publish_;
    std::function<bool()> clock_synced_;
    std::mutex mutex_;
    PublishExpiring publish_expiring_;  // under mutex_
    // The link figures, under mutex_: one window per tag (slot 0 unused), and when they are
    // next published.
    std::chrono::milliseconds link_window_{0};
    std::vector<TagLinkWindow> links_;
    std::optional<Clock::time_point> links_due_;
    std::vector<FilterPlane> filters_;  // under mutex_; one per tag, slot 0 unused
    // The filters' frame back to raw units, for the messages' xf and yf (set with the filters).
    std::optional<AffineFrame> filter_to_raw_;
    std::condition_variable wake_;
    TagStream stream_;
    bool woken_ = false;
    // While the thread waits: until when (none: until it is woken). A report due later than
    // that does not wake it.
    bool waiting_ = false;
    std::optional<Clock::time_point> waiting_until_;
    bool republish_ = false;
    bool stopping_ = false;
    SiteFields site_fields_;
    // Its liveness mark: since when a publishing pass has been under way.
    NamedThread thread_{"tag-stream", [this] {
                            std::lock_guard<std::mutex> lock(mutex_);
                            wake_.notify_one();
                        }};
};
