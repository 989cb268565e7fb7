#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mqtt_controller.h"

using json = nlohmann::json;

// The gateway's MQTT client: subscriptions whose payloads arrive parsed as JSON, with the
// subscription changes carried out on a worker thread of its own (message callbacks run under
// the controller's registry lock and cannot subscribe themselves).
class MqttTopicsHandler : public MqttController {
  public:
    using JsonCallback = std::function<void(const std::string& topic, const json& payload)>;
    using SimpleJsonCallback = std::function<void(const json& payload)>;

    MqttTopicsHandler(const std::string& broker_address, const std::string& client_id);
    ~MqttTopicsHandler();

    MqttTopicsHandler(const MqttTopicsHandler&) = delete;
    MqttTopicsHandler& operator=(const MqttTopicsHandler&) = delete;

    void AddSubscription(const std::string& topic, JsonCallback callback);
    // What AddSubscription registers: parses the payload and calls `callback` with it; a payload
    // that is no JSON, and anything the callback throws, ends as one error line.
    static MessageCallback parsingJson(JsonCallback callback);
    void AddSubscription(const std::string& topic, SimpleJsonCallback callback);
    void AddSubscriptions(const std::vector<std::string>& topics,
                          SimpleJsonCallback common_callback);
    void RemoveSubscription(const std::string& topic);
    void InitBaseSubscription();
    void PublishJson(const std::string& topic, const json& json_payload, int qos, bool retained);

  private:
    friend struct WorkerQueueProbe;  // lets the tests post tasks and watch the stop request

    void post_task(std::function<void()> task);
    void worker_thread_func();

    std::unordered_map<std::string, JsonCallback> active_subscriptions_;
    std::queue<std::function<void()>, std::deque<std::function<void()>>> task_queue_;
    std::mutex queue_mutex_;
    std::condition_variable condition_;
    std::thread worker_thread_;
    std::atomic<bool> stop_worker_{false};
};
