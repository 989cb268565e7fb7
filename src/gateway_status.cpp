/*
 * Publishes whether the gateway is online and what its serial line is doing, as a small JSON
 * message on one topic. One mutex guards the topic, the callback, the last serial state and the
 * offline flag. It stays held while the callback runs, so a callback that calls back into the
 * publisher would deadlock.
 */
#include "gateway_status.h"

#include "json_writer.h"

std::string onlineStatusPayload(SerialStatus serial) {
    return JsonWriter(48).member("online", true).member("serial", serialStatusName(serial)).take();
}

std::string statusTopicFor(const std::string& setting, const std::string& device_id) {
    std::string topic = setting;
    const std::string placeholder = "{id}";
    // The search resumes behind the inserted id, so an id that itself contains "{id}" is not
    // expanded again and the loop ends.
    for (auto at = topic.find(placeholder); at != std::string::npos;
         at = topic.find(placeholder, at + device_id.size())) {
        topic.replace(at, placeholder.size(), device_id);
    }
    return topic;
}

StatusPublisher::StatusPublisher(std::string topic, Publish publish)
    : topic_(std::move(topic)), publish_(std::move(publish)) {}

void StatusPublisher::setPublish(Publish publish) {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_ = std::move(publish);
}

void StatusPublisher::serialChanged(SerialStatus serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored even when nothing can be sent, so a later republish() carries the newest state.
    serial_ = serial;
    if (enabled() && !offline_ && publish_) {
        publish_(topic_, onlineStatusPayload(serial_));
    }
}

void StatusPublisher::republish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled() && !offline_ && publish_) {
        publish_(topic_, onlineStatusPayload(serial_));
    }
}

void StatusPublisher::goOffline() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled() && !offline_ && publish_) {
        // Set only when a callback exists, so a call without one leaves a later call free to send
        // the message.
        offline_ = true;
        publish_(topic_, kOfflineStatusPayload);
    }
}

void StatusPublisher::moveTo(std::string topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old topic must hear "offline" before the switch. offline_ stays clear, and the new topic
    // gets nothing until the next serialChanged() or republish().
    if (enabled() && !offline_ && publish_) {
        publish_(topic_, kOfflineStatusPayload);
    }
    topic_ = std::move(topic);
}

SerialStatus StatusPublisher::serial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serial_;
}
