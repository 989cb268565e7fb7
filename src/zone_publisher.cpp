/*
 * Turns tag positions into zone enter and leave events and publishes them, along with the tags now
 * in a zone, through the broker callbacks. Callers' threads convert a position and feed the
 * tracker under mutex_, leaving events in pending_; the thread in run() adds absences, swaps
 * pending_ out and publishes with the mutex released. Events decided while the broker is down wait
 * in replay_ and go out in order once connected() has been called. replaceSite only parks a new
 * plan: run() ends the old plan's stays before swapping it in.
 */
#include "zone_publisher.h"

#include <iostream>

#include "console_line.h"

namespace {

int64_t steady_ms(ZonePublisher::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

int64_t wall_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Only events from index `from` on are marked, so earlier ones keep the answer that held when they
// were decided. The clock is asked only when there is something new, and without a clock_synced_
// callback the events stay as they are.
void ZonePublisher::mark_unsynced(std::vector<ZoneEvent>& events, std::size_t from) const {
    if (from < events.size() && clock_synced_ && !clock_synced_()) {
        for (std::size_t i = from; i < events.size(); ++i) {
            events[i].synced = false;
        }
    }
}

ZonePublisher::ZonePublisher(SitePlan site, std::string topic_prefix,
                             std::chrono::milliseconds absent_after, Broker broker,
                             std::size_t replay_capacity)
    : topic_prefix_(std::move(topic_prefix)),
      absent_after_(absent_after),
      broker_(std::move(broker)),
      frame_(site.frame),
      tracker_(std::move(site)),
      replay_(replay_capacity),
      last_report_(ZoneTracker::kLastTag + 1) {
    // Started last: run() locks mutex_ and uses the tracker and the queue at once, so they have to
    // be built first.
    thread_.start([this] { run(); });
}

ZonePublisher::~ZonePublisher() {
    stop();
}

SitePoint ZonePublisher::report(unsigned tag, uint16_t x, uint16_t y) {
    return reportAt(tag, x, y, Clock::now(), wall_ms_now());
}

SitePoint ZonePublisher::reportAt(unsigned tag, uint16_t x, uint16_t y, Clock::time_point now,
                                  int64_t wall_ms) {
    bool wake = false;
    SitePoint metres;
    {
        // The frame under the lock: a reload may swap the site in on the zones' thread.
        std::lock_guard<std::mutex> lock(mutex_);
        metres = frame_.toMetres(x, y);
        if (stopping_ || tag < ZoneTracker::kFirstTag || tag > ZoneTracker::kLastTag) {
            return metres;
        }
        const std::size_t before = pending_.size();
        tracker_.report(static_cast<int>(tag), metres, steady_ms(now), wall_ms, pending_);
        mark_unsynced(pending_, before);
        std::optional<Clock::time_point>& last = last_report_[tag];
        // A tag turning present gives the thread an absence to wait for.
        wake = pending_.size() > before || !last;
        // Stored after wake is computed, because an empty slot is what tells a tag turning present
        // from one still reporting.
        last = now;
        woken_ = woken_ || wake;
    }
    if (wake) {
        wake_.notify_one();
    }
    return metres;
}

void ZonePublisher::connected() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_again_ = true;
    }
    wake_.notify_one();
}

void ZonePublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    thread_.stop();
}

void ZonePublisher::replaceSite(SitePlan site) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second plan arriving before run() takes the first one simply replaces it.
        next_site_ = std::move(site);
        woken_ = true;
    }
    wake_.notify_one();
}

std::string ZonePublisher::streamFields(int tag, uint16_t x, uint16_t y) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const SitePoint metres = frame_.toMetres(x, y);
    return siteStreamFields(metres, tracker_.zonesOf(tag));
}

std::string ZonePublisher::zoneTopic(const std::string& zone_id) const {
    return topic_prefix_ + "zones/" + zone_id;
}

ZonePublisher::ReplayHeld ZonePublisher::replayHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {replay_.held(), replay_.dropped()};
}

// Ends the stays of tags silent for absent_after_ and returns the earliest deadline left, or
// nothing if no tag is present. With 5000 ms, reports at 0 and 3000 leave run() waiting for 5000;
// it then finds the deadline moved to 8000 and waits again, so ordinary reports needn't wake it.
std::optional<ZonePublisher::Clock::time_point> ZonePublisher::turnSilentAbsent(
    Clock::time_point now, std::vector<ZoneEvent>& out) {
    std::optional<Clock::time_point> next;
    for (int tag = ZoneTracker::kFirstTag; tag <= ZoneTracker::kLastTag; ++tag) {
        std::optional<Clock::time_point>& last = last_report_[static_cast<std::size_t>(tag)];
        if (!last) {
            continue;
        }
        const Clock::time_point absent_at = *last + absent_after_;
        if (now >= absent_at) {
            tracker_.absent(tag, steady_ms(now), wall_ms_now(), out);
            last.reset();
        } else if (!next || absent_at < *next) {
            next = absent_at;
        }
    }
    return next;
}

// Entered and left with the lock held, but it lets go of the lock while publishing, so the caller
// must look at the shared state afresh afterwards. With `connection` set the state of each zone is
// due, otherwise only that of zones named in events.
void ZonePublisher::publishPass(std::vector<ZoneEvent>& events, std::vector<bool>& changed,
                                bool connection, std::unique_lock<std::mutex>& lock) {
    struct Message {
        std::string topic;
        std::string payload;
        bool retained;
    };
    std::vector<Message> messages;
    const int64_t now_wall = wall_ms_now();
    const bool up = broker_.connected && broker_.connected();
    const std::vector<SiteZone>& zones = tracker_.site().zones;
    changed.assign(zones.size(), connection);
    const auto keep = [this](ZoneEvent&& event) {
        if (replay_.push(std::move(event)) && !dropping_) {
            dropping_ = true;
            print_warning("警告：代理断开期间的区域事件超过 ", ZoneReplayQueue::kCapacity,
                          " 个，最早的已丢弃（丢弃数见健康消息）。");
        }
    };
    std::vector<ZoneEvent> replayed;
    std::size_t dropped = 0;
    if (connection && up) {
        // What was decided while the connection came back goes out behind the outage's events.
        for (ZoneEvent& event : events) {
            changed[event.zone] = true;
            keep(std::move(event));
        }
        events.clear();
        messages.push_back({siteTopic(), siteMessage(tracker_.site(), now_wall), true});
        // Read before take(), which sets this count back to zero.
        dropped = replay_.droppedSinceTake();
        replayed = replay_.take();
        dropping_ = false;
    }
    // While events of the outage wait, newer ones wait behind them: the order is kept. The
    // zones' states go out again at the connection.
    const bool direct = up && replay_.held() == 0;
    for (ZoneEvent& event : events) {
        changed[event.zone] = true;
        if (!direct) {
            keep(std::move(event));
        }
    }
    if (direct) {
        // One state per changed zone, however many events it has, taken from the tracker as it
        // stands now and queued ahead of the events.
        for (std::size_t z = 0; z < zones.size(); ++z) {
            if (changed[z]) {
                messages.push_back({zoneTopic(zones[z].id),
                                    zoneStatePayload(zones[z].id, tracker_.tagsIn(z), now_wall),
                                    true});
            }
        }
        for (const std::vector<ZoneEvent>* list : {&replayed, &events}) {
            for (const ZoneEvent& event : *list) {
                messages.push_back(
                    {zoneTopic(zones[event.zone].id) + "/events", zoneEventPayload(event), false});
            }
        }
    }
    // Everything sent below is a local copy, so report() can go on feeding the tracker while a
    // slow publish runs.
    lock.unlock();
    thread_.liveness().set();
    for (const Message& message : messages) {
        broker_.publish(message.topic, message.payload, 1, message.retained);
    }
    thread_.liveness().clear();
    if (!replayed.empty() || dropped > 0) {
        print_info("已补发代理断开期间的 ", replayed.size(), " 个区域事件",
                   dropped > 0 ? "（最早的 " + std::to_string(dropped) + " 个已丢弃）" : "", "。");
    }
    lock.lock();
}

void ZonePublisher::run() {
    std::vector<ZoneEvent> events;
    std::vector<bool> changed;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const std::size_t decided = pending_.size();
        // Done before the stop check, so that a tag already silent for too long leaves as absent
        // and not as stop.
        const std::optional<Clock::time_point> next = turnSilentAbsent(now, pending_);
        mark_unsynced(pending_, decided);
        if (stopping_) {
            const std::size_t before = pending_.size();
            tracker_.leaveAll("stop", steady_ms(now), wall_ms_now(), pending_);
            mark_unsynced(pending_, before);
            events.swap(pending_);
            publishPass(events, changed, false, lock);
            return;
        }
        if (next_site_ && !stopping_) {
            const std::size_t before = pending_.size();
            tracker_.leaveAll("stop", steady_ms(now), wall_ms_now(), pending_);
            mark_unsynced(pending_, before);
            // The vector still holds the last pass's events; uncleared, the swap would put them
            // back into pending_.
            events.clear();
            events.swap(pending_);
            // Sent while the tracker still has the old plan, because an event names its zone by
            // index into that plan.
            publishPass(events, changed, false, lock);
            replay_.take();  // what an outage holds names the old plan's zones
            tracker_.replaceSite(std::move(*next_site_));
            // Moving the plan out leaves the optional set, so without this the loop would come
            // back here with a moved-from plan.
            next_site_.reset();
            frame_ = tracker_.site().frame;
            for (std::optional<Clock::time_point>& last : last_report_) {
                last.reset();
            }
            connected_again_ = true;  // the new site and its zones' states
            continue;
        }
        // Taken and cleared before publishing: a connected() that comes while the lock is released
        // sets it again and gets its own pass.
        const bool connection = connected_again_;
        connected_again_ = false;
        if (!pending_.empty() || connection) {
            events.clear();
            events.swap(pending_);
            publishPass(events, changed, connection, lock);
            // Back to the top rather than into the wait: pending_ may have grown while the lock
            // was released, and `next` may be out of date.
            continue;
        }
        woken_ = false;
        const auto asked = [this] { return woken_ || connected_again_ || stopping_; };
        if (next) {
            wake_.wait_until(lock, *next, asked);
        } else {
            wake_.wait(lock, asked);
        }
    }
}
