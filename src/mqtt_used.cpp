#include "mqtt_used.h"
#include "console_line.h"
#include "gateway_counters.h"

#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kStatusTopic[] = "ser/dev";

// Rendering a value is recursive and its indentation grows with the depth, so a status value
// nested deeper than this would exhaust the stack or the memory; it is refused instead.
constexpr std::size_t kMaxStatusDepth = 128;

// Counted without recursion, for the same reason.
bool nested_deeper_than(const json& value, std::size_t limit) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        if (depth > limit) {
            return true;
        }
        for (const auto& child : *node) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

void print_status(const json& status) {
    try {
        if (nested_deeper_than(status, kMaxStatusDepth)) {
            throw std::length_error("JSON 嵌套超过 " + std::to_string(kMaxStatusDepth) + " 层");
        }
        print_info("[收到系统状态] ", status.dump(2, ' ', false, json::error_handler_t::strict));
    } catch (const std::exception& e) {
        print_error("处理系统状态时出错: ", e.what());
    }
}

}  // namespace

MqttTopicsHandler::MqttTopicsHandler(const std::string& broker_address,
                                     const std::string& client_id)
    : MqttController(broker_address, client_id) {
    worker_.start([this] { worker_thread_func(); });
}

MqttTopicsHandler::~MqttTopicsHandler() {
    worker_.stop();  // before the controller goes: the worker's changes use it
}

MqttController::MessageCallback MqttTopicsHandler::parsingJson(JsonCallback callback) {
    return parsing_json(std::move(callback));
}

RawMessageCallback parsing_json(JsonMessageCallback callback) {
    return [callback = std::move(callback)](const std::string& received_topic,
                                            const std::string& payload) {
        // Runs on the library's thread: nothing may escape from here, or the process ends.
        try {
            const json j = json::parse(payload);
            callback(received_topic, j);
        } catch (const json::parse_error& e) {
            GatewayCounters::add(gatewayCounters().refused);
            print_error("在主题 ", quoted_for_log(received_topic),
                        " 上发生JSON解析错误: ", cut_for_log(e.what()));
        } catch (const std::exception& e) {
            print_error("在主题 ", quoted_for_log(received_topic),
                        " 上处理消息时出错: ", cut_for_log(e.what()));
        } catch (...) {
            print_error("在主题 ", quoted_for_log(received_topic), " 上处理消息时出错: 未知异常");
        }
    };
}

void MqttTopicsHandler::AddSubscription(const std::string& topic, JsonCallback callback) {
    if (active_subscriptions_.count(topic) != 0) {
        // An application that binds on every start rebinds its topic as it was: no trouble.
        print_line_as(std::cerr, LinePriority::info, "警告：主题 ", quoted_for_log(topic),
                      " 的订阅已存在，将被覆盖。");
    }
    MessageCallback wrapped_callback = parsingJson(callback);
    active_subscriptions_[topic] = std::move(callback);
    request_change(topic, SubscriptionChange{true, std::move(wrapped_callback)});
}

void MqttTopicsHandler::AddSubscription(const std::string& topic, SimpleJsonCallback callback) {
    JsonCallback full_callback = [callback = std::move(callback)](const std::string& /*topic*/,
                                                                  const json& payload) {
        callback(payload);
    };
    AddSubscription(topic, std::move(full_callback));
}

void MqttTopicsHandler::AddSubscriptions(const std::vector<std::string>& topics,
                                         const SimpleJsonCallback& common_callback) {
    for (const auto& topic : topics) {
        AddSubscription(topic, common_callback);
    }
}

void MqttTopicsHandler::RemoveSubscription(const std::string& topic) {
    if (active_subscriptions_.erase(topic) == 0) {
        print_error("无法移除订阅：主题 ", quoted_for_log(topic), " 未被订阅。");
        return;
    }
    request_change(topic, SubscriptionChange{false, {}});
}

// The worker applies what is wanted, not every request made: a topic has at most one change
// waiting, the latest, so that a flood of binds leaves no more work than there are topics.
void MqttTopicsHandler::request_change(const std::string& topic, SubscriptionChange change) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        const auto waiting = pending_changes_.find(topic);
        const bool wanted_as_applied = change.subscribe == (applied_.count(topic) != 0);
        if (waiting != pending_changes_.end()) {
            if (wanted_as_applied && !change.subscribe) {
                pending_changes_.erase(waiting);  // back to what the controller has: no work
            } else {
                waiting->second = std::move(change);
            }
            return;
        }
        if (wanted_as_applied && !change.subscribe) {
            return;  // removing what never reached the controller: nothing to undo
        }
        pending_changes_.emplace(topic, std::move(change));
        pending_order_.push_back(topic);
    }
    condition_.notify_one();
}

bool MqttTopicsHandler::take_change(std::string& topic, SubscriptionChange& change) {
    while (!pending_order_.empty()) {
        topic = std::move(pending_order_.front());
        pending_order_.pop_front();
        const auto waiting = pending_changes_.find(topic);
        if (waiting == pending_changes_.end()) {
            continue;  // withdrawn meanwhile
        }
        change = std::move(waiting->second);
        pending_changes_.erase(waiting);
        // Counted as applied from here on, so that a change requested while it is being applied
        // is measured against it.
        if (change.subscribe) {
            applied_.insert(topic);
        } else {
            applied_.erase(topic);
        }
        return true;
    }
    return false;
}

void MqttTopicsHandler::apply_change(const std::string& topic, SubscriptionChange& change) {
    if (change.subscribe) {
        print_chatter("工作线程：正在执行订阅主题: ", topic);
        subscribe(topic, 0, std::move(change.callback));
    } else {
        unsubscribe(topic);
        print_chatter("工作线程：已取消订阅主题: ", topic);
    }
}

void MqttTopicsHandler::InitBaseSubscription() {
    AddSubscription(kStatusTopic, SimpleJsonCallback(print_status));
}

void MqttTopicsHandler::PublishJson(const std::string& topic, const json& json_payload, int qos,
                                    bool retained) {
    try {
        publish(topic, json_payload.dump(-1, ' ', false, json::error_handler_t::strict), qos,
                retained);
    } catch (const std::exception& e) {
        print_error("向主题 ", quoted_for_log(topic), " 发布 JSON 失败: ", cut_for_log(e.what()));
    }
}

void MqttTopicsHandler::post_task(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        task_queue_.push(std::move(task));
    }
    condition_.notify_one();
}

std::optional<MqttController::Clock::time_point> MqttTopicsHandler::workerBusySince() const {
    return worker_.liveness().get();
}

void MqttTopicsHandler::worker_thread_func() {
    while (!worker_.stopping()) {
        std::function<void()> task;
        std::string topic;
        SubscriptionChange change;
        bool changing = false;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            condition_.wait(lock, [this] {
                return !task_queue_.empty() || !pending_order_.empty() || worker_.stopping();
            });
            if (worker_.stopping()) {
                return;  // what is still queued is dropped unrun
            }
            if (!task_queue_.empty()) {
                task = std::move(task_queue_.front());
                task_queue_.pop();
            } else {
                changing = take_change(topic, change);
            }
        }
        worker_.liveness().set();
        if (task) {
            task();
        } else if (changing) {
            apply_change(topic, change);
        }
        worker_.liveness().clear();
    }
}
