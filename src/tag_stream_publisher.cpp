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
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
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

void TagStreamPublisher::setTiming(TagStreamTiming timing) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_.setTiming(timing);
        woken_ = true;  // what is due may have changed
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

void TagStreamPublisher::publishAll(const std::vector<TagStreamMessage>& messages) {
    busy_since_.set();
    for (const TagStreamMessage& message : messages) {
        publish_(topicOf(message.id), tagStreamPayload(message));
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
        const auto asked = [this] { return woken_ || republish_ || stopping_; };
        if (next) {
            wake_.wait_until(lock, *next, asked);
        } else {
            wake_.wait(lock, asked);
        }
        waiting_ = false;
    }
}
