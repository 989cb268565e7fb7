#include "tag_stream_publisher.h"

TagStreamPublisher::TagStreamPublisher(std::string topic_prefix, TagStreamTiming timing,
                                       Publish publish)
    : topic_prefix_(std::move(topic_prefix)), publish_(std::move(publish)), stream_(timing) {
    thread_.start([this] { run(); });
}

TagStreamPublisher::~TagStreamPublisher() {
    stop();
}

void TagStreamPublisher::report(unsigned tag, uint16_t x, uint16_t y) {
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const Clock::time_point now = Clock::now();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.stopping()) {
            return;
        }
        const std::optional<Clock::time_point> due =
            stream_.report(static_cast<int>(tag), x, y, wall_ms, now);
        wake = due && waiting_ && (!waiting_until_ || *due < *waiting_until_);
        woken_ = woken_ || wake;
    }
    if (wake) {
        wake_.notify_one();
    }
}

void TagStreamPublisher::republishAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        republish_ = true;
    }
    wake_.notify_one();
}

void TagStreamPublisher::stop() {
    thread_.stop();
}

std::string TagStreamPublisher::topicOf(int tag) const {
    return topic_prefix_ + std::to_string(tag);
}

std::optional<TagStreamPublisher::Clock::time_point> TagStreamPublisher::busySince() const {
    return thread_.liveness().get();
}

void TagStreamPublisher::publishAll(const std::vector<TagStreamMessage>& messages) {
    thread_.liveness().set();
    for (const TagStreamMessage& message : messages) {
        publish_(topicOf(message.id), tagStreamPayload(message));
    }
    thread_.liveness().clear();
}

void TagStreamPublisher::run() {
    std::vector<TagStreamMessage> messages;
    messages.reserve(TagStream::kLastTag);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        messages.clear();
        if (thread_.stopping()) {
            stream_.markAllAbsent(messages);
            lock.unlock();
            publishAll(messages);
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
            lock.unlock();
            publishAll(messages);
            lock.lock();
            continue;
        }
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
