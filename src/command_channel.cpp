#include "command_channel.h"

#include "mqtt_used.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "command_rules.h"
#include "console_line.h"
#include "gateway_counters.h"
#include "response_topic_rule.h"

namespace {

// The User Properties of an answer about `tag` (MQTT 5): the report's time and its age, so
// that an application that polls can tell a live position from a frozen one. None for a tag
// that has not reported.
std::optional<PublishProperties> answer_properties(const CommandChannel& channel, int tag) {
    if (!channel.report_age_of) {
        return std::nullopt;
    }
    const std::optional<ReportAge> age = channel.report_age_of(tag);
    if (!age) {
        return std::nullopt;
    }
    PublishProperties properties;
    properties.user = {{"ts", std::to_string(age->ts)}, {"age_ms", std::to_string(age->age_ms)}};
    return properties;
}

// The position message of `tag` on the position topic; returns it and its properties.
std::pair<std::string, std::optional<PublishProperties>> answer(const CommandChannel& channel,
                                                                int tag) {
    const positioningMapData bind_tag_send_data_t = channel.position_of(tag);
    *channel.last_record = bind_tag_send_data_t;
    std::string payload = transfor_json(*channel.last_record);
    std::optional<PublishProperties> properties = answer_properties(channel, tag);
    if (properties && channel.broker.publish_with) {
        channel.broker.publish_with(channel.position_topic, payload, *properties);
    } else {
        channel.broker.publish(channel.position_topic, payload);
    }
    GatewayCounters::add(gatewayCounters().answered);
    return {std::move(payload), std::move(properties)};
}

void refused() {
    GatewayCounters::add(gatewayCounters().refused);
}

// The same answer on the request's Response Topic, when it names one the gateway may use. The
// topic comes from whoever published the request: a malformed name or a wildcard would cost the
// connection, and a topic of a gateway's own (a command topic, another gateway's answers, the
// status) would let the requester steer what the gateway publishes where. The answer on the
// position topic stays; the refusals are said in one line now and then, with their count.
void answer_response_topic(const CommandChannel& channel,
                           const std::pair<std::string, std::optional<PublishProperties>>& sent) {
    const std::string& payload = sent.first;
    const std::optional<ResponseRoute> route =
        channel.response_route ? channel.response_route() : std::nullopt;
    if (!route) {
        return;
    }
    const response_topic_rule::Refusal refusal = response_topic_rule::check(
        channel.response_rule_of ? channel.response_rule_of() : channel.response_rule,
        route->topic);
    if (refusal != response_topic_rule::Refusal::none) {
        uint64_t refusals = 0;
        if (!channel.response_refusals ||
            channel.response_refusals->add(std::chrono::steady_clock::now(), refusals)) {
            const std::string why =
                refusal == response_topic_rule::Refusal::malformed
                    ? std::string("不能用作主题（") +
                          command_rules::describe(command_rules::check_topic(route->topic)) + "）"
                    : std::string("不予使用（") + response_topic_rule::describe(refusal) + "）";
            print_error("错误：位置请求的响应主题 ", quoted_for_log(route->topic), " ", why,
                        "，只在位置主题上应答（", refusals > 0 ? refusals : 1,
                        " 个请求的响应主题因此未用，此类消息每 ", kResponseRefusalInterval.count(),
                        " 秒报告一次）。");
        }
        return;
    }
    if (sent.second && channel.broker.respond_with) {
        channel.broker.respond_with(route->topic, payload, route->correlation_data, *sent.second);
    } else if (channel.broker.respond) {
        channel.broker.respond(route->topic, payload, route->correlation_data);
    }
}

void reboot(const CommandChannel& channel) {
    // A retained command is an old one the broker keeps for every new subscriber: obeying it
    // would reboot the board at every start.
    if (channel.delivered_retained()) {
        print_warning("警告：重启指令是代理保留的消息，不予执行。");
        refused();
        return;
    }
    if (channel.reboot_refusal) {
        if (const std::optional<std::string> refusal = channel.reboot_refusal()) {
            print_warning(*refusal);
            refused();
            return;
        }
    }
    if (!channel.start_reboot()) {
        print_warning("警告：重启命令已在执行，本条重启指令不予执行。");
    }
}

void bind(const CommandChannel& channel, const json& command) {
    const std::string dev_id = command.at("body").at("dev_id").get<std::string>();
    const std::string tag_id = command.at("body").at("id").get<std::string>();

    // The application topic becomes a subscription filter: it must be one the broker takes (a
    // refused one costs the connection) and no wildcard.
    const std::string data_topic = "app2dev/" + dev_id;
    const command_rules::TopicProblem problem = command_rules::check_topic(data_topic);
    if (problem != command_rules::TopicProblem::none) {
        print_error("错误：绑定指令的 dev_id ", quoted_for_log(dev_id), " 不能用作主题（",
                    command_rules::describe(problem), "），已拒绝。");
        refused();
        return;
    }
    const std::optional<int> tag_id_num_int = command_rules::parse_tag_slot(tag_id);
    if (!tag_id_num_int) {
        print_error("错误：绑定指令的标签编号 ", quoted_for_log(tag_id),
                    " 无效（应为 0 到 20），已拒绝。");
        refused();
        return;
    }
    if (tag_id.size() > command_rules::kMaxTagIdBytes) {
        print_error("错误：绑定指令的标签编号 ", quoted_for_log(tag_id), " 过长（最多 ",
                    command_rules::kMaxTagIdBytes, " 字节），已拒绝。");
        refused();
        return;
    }

    // The tag as it was given: "05" and "5" are two tags (of the same slot).
    const deviceTable::BindResult bound = channel.bindings->set(tag_id, data_topic);
    gatewayCounters().bindings.store(channel.bindings->table.size(), std::memory_order_relaxed);
    if (!bound.stored) {
        refused();
        return;  // the table said so
    }
    // The answer says the bind holds, a restart included: it waits for the disk, the
    // application's requests and the commands after it do not.
    const positioningMapData record = channel.position_of(*tag_id_num_int);
    *channel.last_record = record;
    std::function<void()> send_answer = [publish = channel.broker.publish,
                                         topic = channel.position_topic,
                                         payload = transfor_json(record)] {
        publish(topic, payload);
        GatewayCounters::add(gatewayCounters().answered);
    };
    if (channel.bindings_changed) {
        channel.bindings_changed(std::move(send_answer));
    } else {
        send_answer();
    }

    print_info("指令解析成功，准备动态订阅主题: ", data_topic);
    channel.broker.subscribe(data_topic, make_position_request_handler(channel));
    if (bound.released) {
        channel.broker.unsubscribe(*bound.released);
    }
}

}  // namespace

BrokerLink linkTo(const std::weak_ptr<MqttTopicsHandler>& handler) {
    BrokerLink link;
    link.publish = [handler](const std::string& topic, const std::string& payload) {
        if (auto client = handler.lock()) {
            client->publish(topic, payload, 0, false);
        }
    };
    link.subscribe = [handler](const std::string& topic, MqttTopicsHandler::JsonCallback callback) {
        if (auto client = handler.lock()) {
            client->AddSubscription(topic, std::move(callback));
        }
    };
    link.unsubscribe = [handler](const std::string& topic) {
        if (auto client = handler.lock()) {
            client->RemoveSubscription(topic);
        }
    };
    link.respond = [handler](const std::string& topic, const std::string& payload,
                             const std::string& correlation_data) {
        if (auto client = handler.lock()) {
            client->publishResponse(topic, payload, correlation_data);
        }
    };
    link.publish_with = [handler](const std::string& topic, const std::string& payload,
                                  const PublishProperties& properties) {
        if (auto client = handler.lock()) {
            client->publish(topic, payload, 0, false, properties);
        }
    };
    link.respond_with = [handler](const std::string& topic, const std::string& payload,
                                  const std::string& correlation_data,
                                  const PublishProperties& properties) {
        if (auto client = handler.lock()) {
            client->publishResponse(topic, payload, correlation_data, properties);
        }
    };
    return link;
}

MqttTopicsHandler::JsonCallback make_position_request_handler(const CommandChannel& channel) {
    return [channel](const std::string& sub_topic, const json& sub_json) {
        if (!command_rules::is_position_request(sub_json)) {
            refused();
            return;
        }
        const std::string device_local_label_id = channel.bindings->find(sub_topic);
        if (device_local_label_id == "empty") {
            return;
        }
        const std::optional<int> tag_id_num_int =
            command_rules::parse_tag_slot(device_local_label_id);
        if (!tag_id_num_int) {
            print_error("错误：主题 \"", sub_topic, "\" 绑定的标签编号 ",
                        quoted_for_log(device_local_label_id), " 无效，不予应答。");
            refused();
            return;
        }
        print_chatter("发送成功");
        answer_response_topic(channel, answer(channel, *tag_id_num_int));
    };
}

MqttTopicsHandler::JsonCallback make_command_handler(const CommandChannel& channel) {
    return [channel](const std::string& topic, const json& json) {
        print_chatter("收到来自指令主题 [", topic, "] 的消息。");
        try {
            switch (command_rules::command_kind(json)) {
                case command_rules::CommandKind::reboot:
                    reboot(channel);
                    return;
                case command_rules::CommandKind::bind:
                    bind(channel, json);
                    return;
                case command_rules::CommandKind::none:
                    refused();
                    return;
            }
        } catch (const nlohmann::json::exception& e) {
            refused();
            print_error("处理指令时JSON解析出错: ", e.what());
        }
    };
}

void subscribe_channel(const CommandChannel& channel, const std::string& command_topic) {
    for (const deviceTable::Entry& entry : channel.bindings->table) {
        channel.broker.subscribe(entry.device_id, make_position_request_handler(channel));
    }
    channel.broker.subscribe(command_topic, make_command_handler(channel));
}
