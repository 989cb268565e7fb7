// The MQTT library's own floor under the position stream: one MQTT 5 client that does nothing
// but publish the stream's messages (retained, QoS 0, about 90 bytes on positioning/bench/tags/N,
// 20 tags in turn), one every 2 ms so that each wakes the library's sending thread as the
// gateway's do. stream_load's floor section counts it under callgrind (every thread).
//
// Usage: paho_publish_floor PORT MODE COUNT (figures: bench/README.md)
//   cpp-expiry  the C++ client as the gateway calls it: a message with the Message Expiry
//               Interval property made for each publish, its token dropped
//   cpp         the same without the property
//   c           the C client underneath, the message on the stack, no callback and no token
//   idle        the C++ client connected for as long, publishing nothing: what the library's
//               threads do meanwhile, which the figures of the others leave out

#include <MQTTAsync.h>

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr auto kPace = std::chrono::milliseconds(2);
constexpr int kExpirySeconds = 19;  // the present message's expiry with the default timing

std::string topic_of(int k) {
    return "positioning/bench/tags/" + std::to_string(k % 20 + 1);
}

std::string payload_of(int k) {
    return "{\"id\":" + std::to_string(k % 20 + 1) +
           ",\"present\":true,\"seq\":" + std::to_string(k) +
           ",\"ts\":1767225600123,\"x\":" + std::to_string(1000 + k % 977) +
           ",\"y\":" + std::to_string(2000 + k % 613) + "}";
}

enum class CppMode { expiry, plain, idle };

int run_cpp(const std::string& uri, int count, CppMode mode) {
    mqtt::async_client client(uri, "paho-publish-floor", mqtt::create_options(MQTTVERSION_5),
                              static_cast<mqtt::iclient_persistence*>(nullptr));
    mqtt::connect_options options =
        mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).clean_start(true).finalize();
    client.connect(options)->wait();
    for (int k = 0; k < count; ++k) {
        if (mode == CppMode::idle) {
            std::this_thread::sleep_for(kPace);
            continue;
        }
        auto message = mqtt::make_message(topic_of(k), payload_of(k));
        message->set_qos(0);
        message->set_retained(true);
        if (mode == CppMode::expiry) {
            mqtt::properties properties;
            properties.add(mqtt::property(mqtt::property::MESSAGE_EXPIRY_INTERVAL, kExpirySeconds));
            message->set_properties(std::move(properties));
        }
        client.publish(message);
        std::this_thread::sleep_for(kPace);
    }
    client.disconnect()->wait();
    return 0;
}

struct Connected {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool ok = false;
};

int run_c(const std::string& uri, int count) {
    MQTTAsync client = nullptr;
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    if (MQTTAsync_createWithOptions(&client, uri.c_str(), "paho-publish-floor",
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
        return 1;
    }
    Connected connected;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.cleanstart = 1;
    options.context = &connected;
    options.onSuccess5 = [](void* context, MQTTAsync_successData5*) {
        auto* state = static_cast<Connected*>(context);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = state->ok = true;
        state->changed.notify_all();
    };
    options.onFailure5 = [](void* context, MQTTAsync_failureData5*) {
        auto* state = static_cast<Connected*>(context);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->changed.notify_all();
    };
    if (MQTTAsync_connect(client, &options) != MQTTASYNC_SUCCESS) {
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(connected.mutex);
        connected.changed.wait(lock, [&] { return connected.done; });
        if (!connected.ok) {
            return 1;
        }
    }
    for (int k = 0; k < count; ++k) {
        const std::string topic = topic_of(k);
        std::string payload = payload_of(k);
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = payload.data();
        message.payloadlen = static_cast<int>(payload.size());
        message.qos = 0;
        message.retained = 1;
        MQTTAsync_sendMessage(client, topic.c_str(), &message, nullptr);
        std::this_thread::sleep_for(kPace);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MQTTAsync_disconnectOptions disconnect = MQTTAsync_disconnectOptions_initializer5;
    MQTTAsync_disconnect(client, &disconnect);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MQTTAsync_destroy(&client);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: paho_publish_floor PORT cpp-expiry|cpp|c|idle COUNT\n");
        return 2;
    }
    const std::string uri = std::string("tcp://127.0.0.1:") + argv[1];
    const std::string mode = argv[2];
    const int count = std::atoi(argv[3]);
    // The library's trace as the gateway sets it: errors only, to a callback.
    MQTTAsync_setTraceCallback([](enum MQTTASYNC_TRACE_LEVELS, char*) {});
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    try {
        if (mode == "cpp-expiry") {
            return run_cpp(uri, count, CppMode::expiry);
        }
        if (mode == "cpp") {
            return run_cpp(uri, count, CppMode::plain);
        }
        if (mode == "idle") {
            return run_cpp(uri, count, CppMode::idle);
        }
        if (mode == "c") {
            return run_c(uri, count);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "paho_publish_floor: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "paho_publish_floor: unknown mode %s\n", mode.c_str());
    return 2;
}
