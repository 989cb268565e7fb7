/*
 * Owns the MQTT library's client object and swaps it for a fresh one made for a given protocol
 * version. Callers borrow it through get() for one call at a time; release() takes it out of
 * reach, waits for the borrowed copies to go and then destroys it. A mutex guards the pointer and
 * the version.
 */
#include "library_client.h"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <thread>
#include <utility>

#include "mqtt_reason_code.h"
#include "protocol_version.h"

LibraryClient::LibraryClient(std::string server_uri, std::string client_id, int max_buffered,
                             mqtt::callback& hooks, BrokerDisconnect lost)
    : server_uri_(std::move(server_uri)),
      client_id_(std::move(client_id)),
      max_buffered_(max_buffered),
      hooks_(hooks),
      lost_(std::move(lost)) {}

// Runs before the members are destroyed, as the disconnect handler reaches lost_ through this.
LibraryClient::~LibraryClient() {
    release();
}

std::shared_ptr<mqtt::async_client> LibraryClient::make(int version) {
    static_assert(kMqttVersion5 == MQTTVERSION_5 && kMqttVersion311 == MQTTVERSION_3_1_1);
    // The library takes an MQTT 5 connection only on a client made for 5, and a 3.1.1 one only
    // on a client made for 3.1.1 or earlier.
    auto client = version == kMqttVersion5 ? std::make_shared<mqtt::async_client>(
                                                 server_uri_, client_id_,
                                                 mqtt::create_options(MQTTVERSION_5, max_buffered_),
                                                 static_cast<mqtt::iclient_persistence*>(nullptr))
                                           : std::make_shared<mqtt::async_client>(
                                                 server_uri_, client_id_, max_buffered_,
                                                 static_cast<mqtt::iclient_persistence*>(nullptr));
    client->set_callback(hooks_);
    if (version == kMqttVersion5) {
        // A DISCONNECT of the broker's, with its reason; the library then reports the loss
        // without one.
        client->set_disconnected_handler([this](const mqtt::properties&, mqtt::ReasonCode reason) {
            lost_("代理断开了连接：" + mqtt_reason::text(reason, mqtt_reason::Packet::disconnect),
                  static_cast<int>(reason));
        });
    }
    return client;
}

std::shared_ptr<mqtt::async_client> LibraryClient::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
}

int LibraryClient::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

// The old client is gone before the new one is made, so the two do not share the client identifier
// at one time. In between, get() returns null.
void LibraryClient::replace(int version) {
    release();
    auto fresh = make(version);
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = std::move(fresh);
    version_ = version;
}

// A thread that still holds a copy from get() must not call this: the count would not fall to one.
// The wait runs without the lock, so get() goes on answering; an empty pointer counts 0 and passes
// at once.
void LibraryClient::release() {
    std::shared_ptr<mqtt::async_client> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(client_);
    }
    // The callers' copies last one call each.
    while (old.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    old.reset();
}
