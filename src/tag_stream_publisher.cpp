/*
 * Takes position reports from callers and publishes them from a thread of its own, so that a slow
 * broker does not hold up the reporter. report passes each position through the tag's filter, the
 * stream and the link window under mutex_, and wakes the thread only when something is due before
 * it would wake by itself. run gathers what is due under the same mutex, releases it to publish,
 * then looks again before it sleeps. After a stop is asked for, run sends the absent messages as
 * its last act.
 */
#include "tag_stream_publisher.h"

TagStreamPublisher::TagStreamPublisher(std::string topic_prefix, TagStreamTiming timing,
                                       Publish publish)
    : topic_prefix_(std::move(topic_prefix)),
      tag_topics_([this] {
          std::vector<std::string> topics;
          // Starts at 0, not at kFirstTag, so that the index is the tag number.
          for (int tag = 0; tag <= TagStream::kLastTag; ++tag) {
              topics.push_back(topic_prefix_ + std::to_string(tag));
          }
          return topics;
      }()),
      publish_(std::move(publish)),
      stream_(timing) {
    // Started last, because run uses the topics, the publish function and the stream at once.
    thread_.start([this] { run(); });
}

TagStreamPublisher::~TagStreamPublisher() {
    stop();
}

void TagStreamPublisher::report(unsigned tag, uint16_t x, uint16_t y, const SitePoint* metres) {
    // Two clocks: the system time only goes into the payload, while intervals and absence are
    // measured with Clock.
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const Clock::time_point now = Clock::now();
    // Without a clock_synced_ function the time counts as synced.
    const bool synced = !clock_synced_ || clock_synced_();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A report that comes after the stop is dropped, so it cannot make a tag present again
        // behind the final absent messages.
        if (thread_.stopping()) {
            return;
        }
        // The filter writes into the tag's slot of the stream (tags beyond it have no filter).
        FilteredReport* filtered = nullptr;
        if (tag < filters_.size()) {
            filtered = &stream_.filteredSlot(static_cast<int>(tag));
            // Filtered in place: report is then handed the slot's own storage and skips its copy.
            filters_[tag].update(x, y, metres, now, *filtered);
        }
        const std::optional<Clock::time_point> due =
            stream_.report(static_cast<int>(tag), x, y, wall_ms, now, synced, filtered);
        if (tag < links_.size()) {
            links_[tag].report(now);
            // The first report starts the period; until then no link messages are due.
            if (!links_due_) {
                links_due_ = now + link_window_;
            }
        }
        // A thread that sleeps until 12.0 s is woken for something due at 11.5 s, but not for 12.0
        // s or later. When it is not waiting it needs no wake-up, since it asks the stream again
        // before it sleeps.
        wake = due && waiting_ && (!waiting_until_ || *due < *waiting_until_);
        woken_ = woken_ || wake;
    }
    if (wake) {
        wake_.notify_one();
    }
}

void TagStreamPublisher::setPublishExpiring(PublishExpiring publish) {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_expiring_ = std::move(publish);
}

void TagStreamPublisher::setLinkFigures(std::chrono::milliseconds window) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_window_ = window;
    // A window of zero leaves the vector empty, which report and the loops over the links take as
    // switched off. Any call drops the figures gathered so far.
    links_.assign(window.count() > 0 ? TagStream::kLastTag + 1 : 0, TagLinkWindow(window));
}

std::vector<std::pair<int, TagLinkFigures>> TagStreamPublisher::linkFigures(Clock::time_point now) {
    std::vector<std::pair<int, TagLinkFigures>> figures;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int tag = TagStream::kFirstTag; tag < static_cast<int>(links_.size()); ++tag) {
        if (const auto tag_figures = links_[static_cast<std::size_t>(tag)].figures(now)) {
            figures.emplace_back(tag, *tag_figures);
        }
    }
    return figures;
}

// Reads and moves links_due_ and links_, so the caller must hold mutex_.
void TagStreamPublisher::linkMessagesDue(Clock::time_point now,
                                         std::vector<std::pair<std::string, std::string>>& out) {
    if (!links_due_ || now < *links_due_) {
        return;
    }
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    for (int tag = TagStream::kFirstTag; tag < static_cast<int>(links_.size()); ++tag) {
        if (const auto figures = links_[static_cast<std::size_t>(tag)].figures(now)) {
            out.emplace_back(topicOf(tag) + "/link", tagLinkPayload(*figures, wall_ms));
        }
    }
    // On the period's grid: a late pass does not push the next one back.
    while (*links_due_ <= now) {
        *links_due_ += link_window_;
    }
}

void TagStreamPublisher::setFilter(FilterSettings settings, std::optional<AffineFrame> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every tag gets a new filter, so earlier filter state and rejected counts are gone.
    filters_.assign(TagStream::kLastTag + 1, FilterPlane(settings, frame));
    if (frame) {
        filter_to_raw_ = inverseFrame(*frame);
    }
}

std::vector<std::pair<int, uint64_t>> TagStreamPublisher::filterRejected() {
    std::vector<std::pair<int, uint64_t>> rejected;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int tag = TagStream::kFirstTag; tag < static_cast<int>(filters_.size()); ++tag) {
        if (const uint64_t n = filters_[static_cast<std::size_t>(tag)].rejected(); n > 0) {
            rejected.emplace_back(tag, n);
        }
    }
    return rejected;
}

void TagStreamPublisher::republishAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a flag for run: several calls before its next pass give one round of messages.
        republish_ = true;
    }
    wake_.notify_one();
}

void TagStreamPublisher::setTiming(TagStreamTiming timing) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_.setTiming(timing);
        woken_ = true;  // what is due may have changed
    }
    wake_.notify_one();
}

void TagStreamPublisher::stop() {
    thread_.stop();
}

std::string TagStreamPublisher::topicOf(int tag) const {
    if (tag >= 0 && static_cast<std::size_t>(tag) < tag_topics_.size()) {
        return tag_topics_[static_cast<std::size_t>(tag)];
    }
    return topic_prefix_ + std::to_string(tag);
}

// The value is set before publishing and cleared after it, so a publish call that hangs leaves it
// standing.
std::optional<TagStreamPublisher::Clock::time_point> TagStreamPublisher::busySince() const {
    return thread_.liveness().get();
}

// Called without mutex_, hence the expiring function comes in as a copy made under the lock.
void TagStreamPublisher::publishAll(const std::vector<TagStreamMessage>& messages,
                                    const PublishExpiring& publish_expiring) {
    thread_.liveness().set();
    for (const TagStreamMessage& message : messages) {
        std::string payload;
        if (message.filtered_metres && filter_to_raw_) {
            // Filtered in metres: xf and yf are the same position in raw units.
            TagStreamMessage with_raw = message;
            // filter_to_raw_ is the inverse frame, so toMetres yields raw units here.
            const SitePoint raw = filter_to_raw_->toMetres(message.filtered_metres->first,
                                                           message.filtered_metres->second);
            with_raw.filtered.emplace(raw.x, raw.y);
            payload = tagStreamPayload(with_raw);
        } else {
            payload = tagStreamPayload(message);
        }
        if (site_fields_) {
            // Goes in before the closing brace. The object already has members, so the inserted
            // text must bring its own leading comma.
            payload.insert(payload.size() - 1, site_fields_(message.id, message.x, message.y));
        }
        const bool cached =
            message.id >= 0 && static_cast<std::size_t>(message.id) < tag_topics_.size();
        // Declared outside the choice below because topic may refer to it; a cached topic is used
        // without a copy.
        const std::string other = cached ? std::string() : topicOf(message.id);
        const std::string& topic =
            cached ? tag_topics_[static_cast<std::size_t>(message.id)] : other;
        // Absent messages carry an expiry of zero and so take the plain path, as do all messages
        // while no expiring function is set.
        if (message.expiry.count() > 0 && publish_expiring) {
            publish_expiring(topic, payload, message.expiry);
        } else {
            publish_(topic, payload);
        }
    }
    thread_.liveness().clear();
}

void TagStreamPublisher::run() {
    std::vector<TagStreamMessage> messages;
    messages.reserve(TagStream::kLastTag);
    std::vector<std::pair<std::string, std::string>> link_messages;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        messages.clear();
        if (thread_.stopping()) {
            stream_.markAllAbsent(messages);
            const PublishExpiring publish_expiring = publish_expiring_;
            lock.unlock();
            publishAll(messages, publish_expiring);
            return;
        }
        const Clock::time_point now = Clock::now();
        // Done before due: current clears the waiting marks and restarts the intervals, so due
        // does not send the same tags again.
        if (republish_) {
            republish_ = false;
            stream_.current(now, messages);
        }
        std::optional<Clock::time_point> next = stream_.due(now, messages);
        link_messages.clear();
        linkMessagesDue(now, link_messages);
        if (links_due_) {
            next = next ? std::min(*next, *links_due_) : *links_due_;
        }
        if (!messages.empty() || !link_messages.empty()) {
            // Published outside the lock: the listener never waits for the broker.
            const PublishExpiring publish_expiring = publish_expiring_;
            lock.unlock();
            publishAll(messages, publish_expiring);
            thread_.liveness().set();
            for (const auto& [topic, payload] : link_messages) {
                publish_(topic, payload);
            }
            thread_.liveness().clear();
            lock.lock();
            // Reports may have come in while the lock was released, so next is out of date and
            // everything is worked out again.
            continue;
        }
        // Cleared under the same lock hold in which due ran, so no wake-up is lost between that
        // look and the wait.
        woken_ = false;
        waiting_ = true;
        waiting_until_ = next;
        const auto asked = [this] { return woken_ || republish_ || thread_.stopping(); };
        if (next) {
            wake_.wait_until(lock, *next, asked);
        } else {
            wake_.wait(lock, asked);
        }
        waiting_ = false;
    }
}
