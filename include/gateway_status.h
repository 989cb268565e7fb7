#pragma once

// The gateway's health on a retained MQTT topic: {"online":true,"serial":"<status>"} on each
// change of the serial line's status, {"online":false} as the connection's last will and at
// an orderly stop.

#include <functional>
#include <mutex>
#include <string>

#include "serial_link.h"

// Compact JSON: {"online":true,"serial":"streaming"}.
std::string onlineStatusPayload(SerialStatus serial);
inline const std::string kOfflineStatusPayload = R"({"online":false})";

// The status topic of GATEWAY_STATUS_TOPIC with every "{id}" replaced by the device identifier
// (the package's "positioning/{id}/status" names each gateway's own).
std::string statusTopicFor(const std::string& setting, const std::string& device_id);

class StatusPublisher {
  public:
    // Hands one retained message to the broker connection.
    using Publish = std::function<void(const std::string& topic, const std::string& payload)>;

    // An empty `topic` turns every operation into nothing.
    StatusPublisher(std::string topic, Publish publish);

    // Replaces the publish function (the client changes at start-up).
    void setPublish(Publish publish);

    // Names the topic once the device identifier is known, before the first publish.
    void setTopic(std::string topic) { topic_ = std::move(topic); }

    bool enabled() const { return !topic_.empty(); }
    const std::string& topic() const { return topic_; }

    // Remembers the serial status and publishes it.
    void serialChanged(SerialStatus serial);
    // Publishes the remembered status again (a new connection replaces the last will).
    void republish();
    // Publishes the offline status; later changes are not published.
    void goOffline();
    // Another topic from now on (a reload; both not empty): the offline status goes to the old
    // one, as an orderly stop leaves it, and the next republish() puts the status on the new one.
    void moveTo(std::string topic);

    // The serial status last remembered (kept whether or not the topic is on).
    SerialStatus serial() const;

  private:
    std::string topic_;
    Publish publish_;
    mutable std::mutex mutex_;
    SerialStatus serial_ = SerialStatus::opening;
    bool offline_ = false;
};
