#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json_callback.h"
#include "mqtt_controller.h"
#include "named_thread.h"

using json = nlohmann::json;

// The gateway's MQTT client: subscriptions whose payloads arrive parsed as JSON, with the
// subscription changes carried out on a worker thread of its own (message callbacks run under
// the controller's registry lock and cannot subscribe themselves).
class MqttTopicsHandler : public MqttController {
  public:
    using JsonCallback = JsonMessageCallback;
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
                          const SimpleJsonCallback& common_callback);
    void RemoveSubscription(const std::string& topic);
    void InitBaseSubscription();
    void PublishJson(const std::string& topic, const json& json_payload, int qos, bool retained);

    // Since when the worker has been carrying out one task or change, if it is (its liveness).
    std::optional<Clock::time_point> workerBusySince() const;

  private:
    friend struct WorkerQueueProbe;  // lets the tests post tasks and watch the stop request

    // What the worker is to make of one topic: subscribed with this callback, or unsubscribed.
    struct SubscriptionChange {
        bool subscribe = false;
        MessageCallback callback;
    };

    void post_task(std::function<void()> task);
    void worker_thread_func();
    void request_change(const std::string& topic, SubscriptionChange change);
    // The oldest waiting change (under queue_mutex_); false when there is none.
    bool take_change(std::string& topic, SubscriptionChange& change);
    void apply_change(const std::string& topic, SubscriptionChange& change);

    std::unordered_map<std::string, JsonCallback> active_subscriptions_;
    std::queue<std::function<void()>, std::deque<std::function<void()>>> task_queue_;
    std::mutex queue_mutex_;
    std::condition_variable condition_;
    // Under queue_mutex_: the latest change wanted for each topic, the topics in the order their
    // changes were first asked for, and what the worker has applied to the controller.
    std::unordered_map<std::string, SubscriptionChange> pending_changes_;
    std::deque<std::string> pending_order_;
    std::unordered_set<std::string> applied_;
    // Its liveness mark: since when it has been carrying out one task or change.
    NamedThread worker_{"mqtt-worker", [this] {
                            std::lock_guard<std::mutex> lock(queue_mutex_);
                            condition_.notify_one();
                        }};
};
