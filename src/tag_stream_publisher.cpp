#include "tag_stream_publisher.h"

TagStreamPublisher::TagStreamPublisher(std::string topic_prefix, TagStreamTiming timing,
                                       Publish publish)
    : topic_prefix_(std::move(topic_prefix)), publish_(std::move(publish)), stream_(timing) {
    thread_ = std::thread([this] { run(); });
}

TagStreamPublisher::~TagStreamPublisher() {
    stop();
}

void TagStreamPublisher::report(unsigned tag, uint16_t x, uint16_t y) {
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const Clock::time_point now = Clock::now();
    const bool synced = !clock_synced_ || clock_synced_();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        const std::optional<Clock::time_point> due =
            stream_.report(static_cast<int>(tag), x, y, wall_ms, now, synced);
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

void TagStreamPublisher::republishAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        republish_ = true;
    }
    wake_.notify_one();
}

void TagStreamPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string TagStreamPublisher::topicOf(int tag) const {
    return topic_prefix_ + std::to_string(tag);
}

std::optional<TagStreamPublisher::Clock::time_point> TagStreamPublisher::busySince() const {
    return busy_since_.get();
}

void TagStreamPublisher::publishAll(const std::vector<TagStreamMessage>& messages,
                                    const PublishExpiring& publish_expiring) {
    busy_since_.set();
    for (const TagStreamMessage& message : messages) {
        if (message.expiry.count() > 0 && publish_expiring) {
            publish_expiring(topicOf(message.id), tagStreamPayload(message), message.expiry);
        } else {
            publish_(topicOf(message.id), tagStreamPayload(message));
        }
    }
    busy_since_.clear();
}

void TagStreamPublisher::run() {
    std::vector<TagStreamMessage> messages;
    messages.reserve(TagStream::kLastTag);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        messages.clear();
        if (stopping_) {
            stream_.markAllAbsent(messages);
            const PublishExpiring publish_expiring = publish_expiring_;
            lock.unlock();
            publishAll(messages, publish_expiring);
            return;
        }
        const Clock::time_point now = Clock::now();
        if (republish_) {
            republish_ = false;
            stream_.current(now, messages);
        }
        const std::optional<Clock::time_point> next = stream_.due(now, messages);
        if (!messages.empty()) {
            // Published outside the lock: the listener never waits for the broker.
            const PublishExpiring publish_expiring = publish_expiring_;
            lock.unlock();
            publishAll(messages, publish_expiring);
            lock.lock();
            continue;
        }
        woken_ = false;
        waiting_ = true;
        waiting_until_ = next;
        const auto asked = [this] { return woken_ || republish_ || stopping_; };
        if (next) {
            wake_.wait_until(lock, *next, asked);
        } else {
            wake_.wait(lock, asked);
        }
        waiting_ = false;
    }
}
