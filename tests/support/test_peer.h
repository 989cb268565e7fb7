#pragma once

// A second MQTT client on the test's side of the broker: it injects messages and receives what
// the code under test publishes.

#include <mqtt/async_client.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <string>

namespace test_support {

// Client identifiers unique within the machine, so that parallel tests never meet.
inline std::string unique_client_id(const std::string& role) {
    static std::atomic<int> counter{0};
    return role + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class TestPeer {
  public:
    explicit TestPeer(const std::string& server_uri)
        : id_(unique_client_id("peer")),
          client_(server_uri, id_, static_cast<mqtt::iclient_persistence*>(nullptr)) {
        client_.start_consuming();
        mqtt::connect_options options;
        options.set_clean_session(true);
        client_.connect(options)->wait();
    }

    ~TestPeer() {
        try {
            if (client_.is_connected()) {
                client_.disconnect()->wait();
            }
        } catch (const mqtt::exception&) {
            // the broker may be gone already
        }
    }

    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    const std::string& id() const { return id_; }

    // Returns once the broker has granted the subscription.
    void subscribe(const std::string& filter, int qos = 1) {
        client_.subscribe(filter, qos)->wait();
    }

    // Returns once the broker has the message (QoS 1), so it is on its way to the subscribers.
    void publish(const std::string& topic, const std::string& payload, bool retained = false) {
        auto message = mqtt::make_message(topic, payload);
        message->set_qos(1);
        message->set_retained(retained);
        client_.publish(message)->wait();
    }

    // Hands a QoS 0 message to the library without waiting; false when its queue is full.
    bool publish_nowait(const std::string& topic, const std::string& payload) {
        try {
            client_.publish(mqtt::make_message(topic, payload));
            return true;
        } catch (const mqtt::exception&) {
            return false;
        }
    }

    // The next message on the peer's subscriptions, or null when none came in time.
    mqtt::const_message_ptr next_message(
        std::chrono::milliseconds patience = std::chrono::seconds(30)) {
        mqtt::const_message_ptr message;
        client_.try_consume_message_for(&message, patience);
        return message;
    }

  private:
    std::string id_;
    mqtt::async_client client_;
};

}  // namespace test_support
