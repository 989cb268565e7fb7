#include "gateway_status.h"

#include <nlohmann/json.hpp>

std::string onlineStatusPayload(SerialStatus serial) {
    return nlohmann::json{{"online", true}, {"serial", serialStatusName(serial)}}.dump();
}

StatusPublisher::StatusPublisher(std::string topic, Publish publish)
    : topic_(std::move(topic)), publish_(std::move(publish)) {}

void StatusPublisher::setPublish(Publish publish) {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_ = std::move(publish);
}

void StatusPublisher::serialChanged(SerialStatus serial) {
    std::lock_guard<std::mutex> lock(mutex_);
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
        offline_ = true;
        publish_(topic_, kOfflineStatusPayload);
    }
}

SerialStatus StatusPublisher::serial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serial_;
}
