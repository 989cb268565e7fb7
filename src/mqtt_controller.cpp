#include "mqtt_controller.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "connect_failure.h"
#include "connection_plan.h"
#include "console_line.h"
#include "gateway_counters.h"
#include "library_client.h"
#include "library_trace.h"
#include "mqtt_messages.h"
#include "mqtt_reason_code.h"
#include "tcp_probe.h"

namespace {

// The library's code for a publish refused because its queue is full.
constexpr int kLibraryQueueFull = -12;

// Never subscribed by anyone: the broker's answer to unsubscribing it is the probe's answer.
const char kProbeFilter[] = "positioning-gateway/no-subscription";

// Right after a short connection's loss the broker's port is tried for this long: a restart has
// closed it, a takeover has not. Far below the first reconnection pause.
constexpr std::chrono::milliseconds kRestartCheckPatience{200};

}  // namespace

struct MqttController::LibraryHooks : public virtual mqtt::callback {
    explicit LibraryHooks(MqttController& c) : controller(c) {}

    void connected(const std::string& /*cause*/) override {
        print_info("连接成功！");
        controller.mark_connected();
        if (controller.on_connect_success_cb_) {
            controller.on_connect_success_cb_();
        }
    }
    void connection_lost(const std::string& cause) override { controller.lose_connection(cause); }
    void message_arrived(mqtt::const_message_ptr msg) override;

    MqttController& controller;
};

MqttController::MqttController(const std::string& broker_address, const std::string& client_id)
    : hooks_(std::make_unique<LibraryHooks>(*this)),
      client_(broker_address, client_id, kMaxBufferedMessages, *hooks_,
              [this](const std::string& cause, int reason) { lose_connection(cause, reason); }),
      server_uri_(broker_address),
      server_address_(parse_broker_uri(broker_address)),
      client_id_(client_id),
      probe_(draw_probe_token()) {
    client_.replace(versions_.versionFor(server_uri_));
    install_library_trace();
    watch_.setStuckCheck([this](Clock::time_point now) -> std::optional<std::string> {
        if (const std::size_t held = limits_.takeHeld(); held > 0 && isConnected()) {
            return held_buffer_cause(held);
        }
        if (!isConnected()) {
            return std::nullopt;
        }
        if (const auto since = question_since_.get(); since && stalled(*since, now)) {
            question_since_.clear();
            return stalled_cause(std::chrono::duration_cast<std::chrono::seconds>(now - *since));
        }
        if (const auto filter = registry_.unanswered(now, connect_timeout_, last_arrival_.get())) {
            return unanswered_subscription_cause(connect_timeout_, *filter);
        }
        return std::nullopt;
    });
    // Drawn for each interval: a fleet asks spread out.
    watch_.setIntervalDraw(uniform_draw);
}

MqttController::~MqttController() {
    reconnect_.stop();  // before the client goes: the loop's attempts use it
    watch_.stop();      // and so do the watch's questions
    disconnect();
    // The library's threads call into the hooks, the registry and the callables: the client
    // goes first so that none of them is used while it is being destroyed. It goes outside the
    // client lock: its destruction takes the library's lock, under which a message callback
    // asks for the client.
    client_.release();
}

void MqttController::setProbeTiming(std::chrono::seconds interval, std::chrono::seconds patience) {
    watch_.setTiming(interval, patience);
    probe_patience_ = patience;
}

void MqttController::note_connack(const mqtt::token& token, int version) {
    ConnackTerms terms{0, false};
    if (version == kMqttVersion5) {
        try {
            const mqtt::connect_response response = token.get_connect_response();
            terms = connack_terms(response.get_properties());  // a copy: not a temporary's
        } catch (const std::exception&) {
            terms = ConnackTerms{0, false};  // nothing readable: the protocol's own limits
        }
    }
    limits_.connected(version, terms.maximum_packet);
    requests_.connected(version, terms.identifiers);
}

// The servers are tried one by one here rather than handed to the library as one list: after a
// lost connection the library's answer names the first server of its list, not the one that
// took the connection.
MqttController::Attempt MqttController::try_servers(const std::function<bool()>& cancelled,
                                                    std::string& failures) {
    std::vector<BrokerAddress> servers = servers_;
    if (servers.empty()) {
        // The constructor's address; one the probe cannot read is still the library's to try.
        servers.push_back(server_address_.value_or(BrokerAddress{}));
    }
    const auto uri_of = [&](std::size_t k) {
        return servers[k].host.empty() ? server_uri_ : servers[k].uri();
    };
    const auto add_failure = [&](const std::string& uri, const std::string& failure) {
        failures += failures.empty() ? "" : "；";
        failures += servers.size() > 1 ? uri + ": " : "";
        failures += failure;
    };
    ConnectionPlan plan(servers.size(),
                        [&](std::size_t k) { return versions_.versionFor(uri_of(k)); });
    std::string failure_with_5;  // of the version-5 attempt that the 3.1.1 try follows
    ledger_.passStarting();
    std::optional<ConnectionStep> step = plan.first();
    while (step) {
        if (cancelled()) {
            return Attempt::cancelled;  // a stop: no further server, no line
        }
        const BrokerAddress& server = servers[step->server];
        const std::string uri = uri_of(step->server);
        const int version = step->version;
        const auto attempt_started = Clock::now();
        if (client_.version() != version) {
            client_.replace(version);
        }
        const std::shared_ptr<mqtt::async_client> client = client_.get();
        try {
            ledger_.attemptStarting();
            // The library ends an attempt that gets no answer after connect_timeout_: a connect
            // of the library's must never be under way when the next one starts.
            const mqtt::token_ptr token =
                client->connect(connect_options_for({uri, version, kKeepAlive, connect_timeout_,
                                                     maximum_packet_size(size_bound_.maxBytes()),
                                                     last_will_, username_, password_, tls_}));
            // The library ends the attempt itself; this bound is for a library that cannot (its
            // threads did not start).
            const auto deadline = Clock::now() + connect_timeout_ + std::chrono::seconds(5);
            while (!token->wait_for(std::chrono::milliseconds(25))) {
                if (cancelled()) {
                    return Attempt::cancelled;
                }
                if (Clock::now() >= deadline) {
                    ledger_.attemptEnded();
                    add_failure(uri, "在 " + std::to_string(connect_timeout_.count() + 5) +
                                         " 秒内没有结果");
                    return Attempt::failed;
                }
            }
            // The library's own notification may still be on its way on another thread; a
            // caller that subscribes right after a successful connect must not be refused.
            session_version_ = version;
            note_connack(*token, version);
            if (!mark_connected()) {
                failures += (failures.empty() ? "" : "；") + std::string("连接建立后随即断开");
                return Attempt::failed;
            }
            if (version == kMqttVersion5) {
                versions_.connectedWith5(uri);
            }
            if (step->after_close_on_5 && versions_.keep311(uri)) {
                print_warning(closed_on_five_line(uri, failure_with_5));
            }
            if (servers.size() > 1) {
                print_info("已连接到 MQTT 代理: ", uri);
            }
            if (ledger_.connectedTo(uri)) {
                watch_.movedTo(Clock::now());
            }
            return Attempt::connected;
        } catch (const mqtt::exception& e) {
            ledger_.attemptEnded();  // no connection: nothing to lose
            if (cancelled()) {
                // Failed because the gateway is stopping (the port went with the stop, say): the
                // failure is no news, and neither probe nor fallback is wanted.
                return Attempt::cancelled;
            }
            if (const int refusal =
                    overload_refusal_code(version, e.get_reason_code(), e.get_return_code())) {
                ledger_.refusedBusy(refusal);
            }
            if (versions_.fallBack(uri, version, e.get_return_code(), e.get_reason_code())) {
                if (versions_.firstWord(uri)) {
                    print_warning(refused_five_line(
                        uri, connect_failure_text(e.get_return_code(), e.get_reason_code(),
                                                  e.what(), server, version, tls_)));
                }
                step = plan.next(AttemptEnd::version_refused);  // at once, with a fresh client
                continue;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now() - attempt_started);
            // An attempt with 5 closed early and unanswered: is the port up? Probed once, for
            // the 3.1.1 try and for the failure's words alike.
            const bool closed_on_5 = versions_.worthTrying311(uri, version, e.get_return_code(),
                                                              elapsed, connect_timeout_);
            const std::optional<bool> port_answers =
                closed_on_5 ? std::optional<bool>(tcp_port_answers(server, kPortProbePatience))
                            : std::nullopt;
            const std::string text =
                connect_failure_text(e.get_return_code(), e.get_reason_code(), e.what(), server,
                                     version, tls_, port_answers);
            if (step->after_close_on_5) {
                // Both versions failed: the broker is told of by its answer to 5.
                add_failure(uri, failure_with_5);
            } else if (closed_on_5 && *port_answers) {
                failure_with_5 = text;
                step = plan.next(AttemptEnd::closed_on_5);  // at once, with a fresh client
                continue;
            } else {
                add_failure(uri, text);
            }
            step = plan.next(AttemptEnd::failed);
        }
    }
    return Attempt::failed;
}

bool MqttController::mark_connected() {
    const Clock::time_point now = Clock::now();
    bool first = false;
    if (!ledger_.markConnected(now, &first)) {
        return false;
    }
    if (first) {
        GatewayCounters::add(gatewayCounters().connections);
        watch_.connected(now);
    }
    return true;
}

bool MqttController::connect(const std::string& username, const std::string& password,
                             bool automatic_reconnect, const std::function<bool()>& cancelled) {
    if (isConnected()) {
        return true;
    }
    reconnect_.cancel();  // the settings below are the reconnections' settings too
    username_ = username;
    password_ = password;
    automatic_reconnect_ = automatic_reconnect;
    if (automatic_reconnect) {
        reconnect_.prepare();
    }
    watch_.start();
    print_info("正在连接到 MQTT 代理...");
    std::string failures;
    const Attempt attempt = try_servers(
        cancelled ? cancelled : [] { return false; }, failures);
    if (attempt == Attempt::connected) {
        renew_subscriptions();  // what was registered before there was a connection
        return true;
    }
    if (attempt == Attempt::failed) {
        print_error("错误：连接时发生异常 - ", failures);
        ledger_.closed();
    }
    return false;
}

bool MqttController::connectQuietly(const std::function<bool()>& cancelled) {
    if (isConnected()) {
        return true;
    }
    client_.replace(versions_.versionFor(servers_.empty() ? server_uri_ : servers_.front().uri()));
    std::string failures;
    if (try_servers(cancelled, failures) != Attempt::connected) {
        return false;
    }
    renew_subscriptions();
    return true;
}

bool MqttController::reconnect_once(const std::function<bool()>& cancelled) {
    if (isConnected()) {
        return true;
    }
    client_.replace(versions_.versionFor(servers_.empty() ? server_uri_ : servers_.front().uri()));
    std::string failures;
    switch (try_servers(cancelled, failures)) {
        case Attempt::failed: {
            const int busy = ledger_.passFailed();
            print_error(reconnect_failed_line(
                failures, busy, busy == 0 ? std::chrono::milliseconds(0) : wait_for_busy_broker()));
            return false;
        }
        case Attempt::connected:
            // The session is clean: the broker knows none of the subscriptions.
            renew_subscriptions();
            if (on_connected_again_cb_) {
                on_connected_again_cb_();
            }
            break;
        case Attempt::cancelled:
            break;
    }
    return true;
}

std::chrono::milliseconds MqttController::wait_for_busy_broker() {
    const std::chrono::milliseconds pause = jittered(TakeoverRule::kBusyStep, uniform_draw());
    ledger_.pauseForBusy(pause);
    return pause;
}

std::chrono::milliseconds MqttController::next_reconnect_delay(unsigned failed_attempts) {
    return ledger_.nextDelay(failed_attempts, uniform_draw());
}

bool MqttController::broker_listening() const {
    const std::optional<BrokerAddress> server = parse_broker_uri(ledger_.server());
    return !server || tcp_port_answers(*server, kRestartCheckPatience);
}

bool MqttController::stalled(Clock::time_point since, Clock::time_point now) {
    const std::optional<BrokerAddress> server = parse_broker_uri(ledger_.server());
    return server && stall_check_.due(since, now, probe_patience_, last_arrival_.get(), [&] {
        return own_connection_retransmitting(*server);
    }) && port_responds(*server, StallCheck::kFreshPatience);
}

void MqttController::lose_connection(std::string cause, int reason_code, bool dropped_by_us) {
    if (cause.empty()) {
        if (std::optional<std::string> error = protocol_error_cause(Clock::now())) {
            // Not the broker closing nor a second client taking over: no count toward that.
            cause = std::move(*error);
            dropped_by_us = true;
        }
    }
    const bool replaced = replacing_connection_.exchange(false);
    const ConnectionLedger::Loss loss = ledger_.lose(Clock::now(), reason_code, dropped_by_us,
                                                     [this] { return broker_listening(); });
    if (!loss.reported) {
        return;  // one report per connection
    }
    if (!replaced) {
        GatewayCounters::add(gatewayCounters().losses);
    }
    registry_.connectionEnded();  // the next session starts without the grants and requests
    if (replaced) {
        print_info("MQTT 连接已按新的设置关闭（", cause, "），正在重新连接...");
        if (automatic_reconnect_) {
            reconnect_.start();
        }
        return;
    }
    // The library gives no reason when the broker or the network closed the connection.
    if (cause.empty()) {
        cause = "对端关闭了连接或网络中断";
    }
    print_error("错误：连接已丢失。原因: ", cause);
    if (TakeoverRule::asksToWait(reason_code)) {
        print_warning(busy_disconnect_line(reason_code, wait_for_busy_broker()));
    }
    if (loss.takeover) {
        print_warning(takeover_line(loss.certain, client_id_));
    }
    if (on_connection_lost_cb_) {
        on_connection_lost_cb_(cause);
    }
    if (automatic_reconnect_) {
        reconnect_.start();
    }
}

void MqttController::setLastWill(const std::string& topic, const std::string& payload) {
    last_will_ = mqtt::make_message(topic, payload, 1, true);
}

void MqttController::disconnect() {
    // A loss reported from now on starts no reconnection.
    automatic_reconnect_ = false;
    reconnect_.cancel();
    const std::shared_ptr<mqtt::async_client> client = client_.get();
    if (isConnected() && client) {
        try {
            print_info("正在断开与 MQTT 代理的连接...");
            // What is in flight (the offline status) gets its acknowledgement first: the
            // library's close would otherwise wait for its next housekeeping pass. A connection
            // lost meanwhile (a broker stopping with the gateway) ends every wait at once.
            const auto done_or_lost = [this](const mqtt::token_ptr& token,
                                             std::chrono::milliseconds patience) {
                const auto deadline = Clock::now() + patience;
                while (!token->wait_for(std::chrono::milliseconds(10))) {
                    if (!isConnected() || Clock::now() >= deadline) {
                        return false;
                    }
                }
                return true;
            };
            for (const mqtt::delivery_token_ptr& token : client->get_pending_delivery_tokens()) {
                done_or_lost(token, kInFlightPatience);
            }
            // Acknowledged or given up on: the library may close at once (timeout 0).
            if (done_or_lost(client->disconnect(0), kDisconnectPatience) || !isConnected()) {
                print_info("已断开连接。");
            } else {
                print_error("错误：断开连接超时（", kDisconnectPatience.count(),
                            " 秒），不再等待。");
            }
        } catch (const mqtt::exception& e) {
            print_error("错误：断开连接时发生异常 - ", cut_for_log(e.what()));
        }
    }
    ledger_.closed();  // an orderly end is no loss
    registry_.connectionEnded();
}

void MqttController::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retained, const PublishProperties& properties) {
    const std::shared_ptr<mqtt::async_client> client = client_.get();
    if (!isConnected() || !client) {
        print_error("错误：未连接，无法发布消息到主题 ", quoted_for_log(topic));
        return;
    }
    if (!fits_broker(topic, payload.size(), qos, 0)) {
        return;
    }
    mqtt::message_ptr message;
    try {
        message = publish_message(topic, payload, qos, retained, session_version_ == kMqttVersion5,
                                  properties);
    } catch (const mqtt::exception& e) {
        print_error("错误：发布消息时发生异常 - ", cut_for_log(e.what()));
        return;
    }
    send(*client, message);
}

void MqttController::publishResponse(const std::string& topic, const std::string& payload,
                                     const std::string& correlation_data,
                                     const PublishProperties& extra) {
    const std::shared_ptr<mqtt::async_client> client = client_.get();
    if (!isConnected() || !client) {
        print_error("错误：未连接，无法发布消息到主题 ", quoted_for_log(topic));
        return;
    }
    const std::size_t properties =
        correlation_data.empty() ? 0 : correlation_data_bytes(correlation_data.size());
    if (fits_broker(topic, payload.size(), 0, properties, true)) {
        send(*client, response_message(topic, payload, correlation_data, extra));
    }
}

bool MqttController::fits_broker(const std::string& topic, std::size_t payload_bytes, int qos,
                                 std::size_t properties_bytes, bool response) {
    const BrokerLimits::Verdict verdict =
        limits_.check(topic.size(), payload_bytes, qos, properties_bytes, Clock::now());
    if (!verdict.fits && verdict.say) {
        // Sent, the packet would make the broker end the connection (0x95 Packet too large).
        print_error(too_large_line(topic, verdict, limits_.maximum(), response));
    }
    return verdict.fits;
}

void MqttController::send(mqtt::async_client& client, const mqtt::message_ptr& message) {
    try {
        client.publish(message);  // delivery is not awaited: the token is dropped
    } catch (const mqtt::exception& e) {
        if (e.get_return_code() != kLibraryQueueFull) {
            print_error("错误：发布消息时发生异常 - ", cut_for_log(e.what()));
            return;
        }
        // Under an overload every answer beyond the queue is refused: one line now and then.
        watch_.publishRefused(Clock::now(), cut_for_log(e.what()));
    }
}

std::optional<BrokerWatch::Question> MqttController::ask_broker() {
    const std::shared_ptr<mqtt::async_client> client = client_.get();
    if (!isConnected() || !client) {
        return std::nullopt;
    }
    mqtt::token_ptr token;
    try {
        token = client->unsubscribe(kProbeFilter);
    } catch (const mqtt::exception&) {
        return std::nullopt;  // the connection is going, which the library reports itself
    }
    question_since_.set(Clock::now());
    const auto answered = [this, token] {
        bool done = true;  // failed: the connection is going, which the library reports itself
        try {
            done = token->wait_for(std::chrono::milliseconds(0));
        } catch (const mqtt::exception&) {
        }
        if (done) {
            question_since_.clear();
        }
        return done;
    };
    BrokerWatch::Question question{answered, [this] { return isConnected(); }};
    // Only on a subscription the broker granted: one it refused (an ACL) is no delivery lost.
    if (probe_.active() && isGranted(probe_.topic())) {
        const DeliveryProbe::Message message = probe_.next(ledger_.server());
        if (message.number != 0) {
            publish(probe_.topic(), message.payload, 0, false);
            question.delivered = [this, number = message.number] { return probe_.back(number); };
        }
    }
    return question;
}

void MqttController::startDeliveryProbe(const std::string& topic) {
    // Before the subscription, which asks for the topic's options; the watch asks for the probe
    // only once the broker granted it.
    if (!probe_.start(topic)) {
        return;  // once per controller
    }
    subscribe(topic, 0, [this](const std::string&, const std::string& payload) {
        if (const std::optional<std::string> line = probe_.heard(payload, ledger_.server())) {
            print_warning(*line);
        }
    });
}

bool MqttController::probe_refused_here() {
    std::string line;
    const bool refused = probe_.refusedOn(ledger_.server(), line);
    if (!line.empty()) {
        print_warning(line);
    }
    return refused;
}

std::optional<BrokerWatch::Question> MqttController::act_on(const BrokerWatch::Decision& decision) {
    // The message is judged missing this long after the broker's answer (the answer itself
    // may take up to the patience).
    const auto patience =
        std::min<std::chrono::seconds>(probe_patience_, BrokerWatch::kDeliveryGrace).count();
    switch (decision.action) {
        case BrokerWatch::Action::ask:
            return ask_broker();
        case BrokerWatch::Action::renew:
            if (probe_refused_here()) {
                break;
            }
            print_warning(probe_renew_line(patience));
            renew_subscriptions();
            break;
        case BrokerWatch::Action::reconnect:
            if (probe_refused_here()) {
                break;
            }
            print_error(probe_reconnect_line());
            drop_frozen_connection("代理不再向网关投递消息（重新订阅无效）");
            break;
        case BrokerWatch::Action::drop:
            drop_frozen_connection(decision.cause);
            break;
        case BrokerWatch::Action::renew_after_move:
            if (isConnected()) {
                renew_subscriptions(true);
            }
            break;
        case BrokerWatch::Action::none:
            break;
    }
    return std::nullopt;
}

void MqttController::reconnectWith(const std::vector<BrokerAddress>& servers,
                                   const std::optional<TlsFiles>& tls, const std::string& username,
                                   const std::string& password) {
    reconnect_.cancel();  // no attempt reads the settings while they change
    servers_ = servers;
    tls_ = tls;
    username_ = username;
    password_ = password;
    if (isConnected()) {
        replacing_connection_ = true;
        drop_frozen_connection("设置已重新加载");  // starts the reconnections
    } else if (automatic_reconnect_) {
        reconnect_.start();
    }
}

void MqttController::drop_frozen_connection(const std::string& cause) {
    // No FIN, no RST, nothing: close it ourselves, then report the loss.
    if (const std::shared_ptr<mqtt::async_client> client = client_.get()) {
        try {
            client->disconnect(0);
        } catch (const mqtt::exception&) {
        }
    }
    lose_connection(cause, -1, true);
}

void MqttController::subscribe(const std::string& topic, int qos, MessageCallback callback) {
    registry_.add(topic, qos, std::move(callback));
    // Registered first, looked at the connection second: a connection made meanwhile renews
    // the registry after raising the flag, so one of the two sends the request.
    requests_.subscribe(connected_client().get(), topic, qos);
}

void MqttController::subscribe(const std::vector<std::string>& topics, int qos,
                               const MessageCallback& callback) {
    const std::uint32_t batch_id = registry_.addShared(topics, qos, callback);
    requests_.subscribe(connected_client().get(), topics, qos, batch_id);
}

void MqttController::unsubscribe(const std::string& topic) {
    registry_.remove(topic);
    requests_.unsubscribe(connected_client().get(), topic);
}

void MqttController::resubscribeAll(int qos) {
    if (!isConnected()) {
        print_error("错误：未连接，无法重新订阅主题");
        return;
    }
    std::vector<std::pair<std::string, int>> filters = registry_.filters();
    for (auto& entry : filters) {
        entry.second = qos;
    }
    if (const std::shared_ptr<mqtt::async_client> client = client_.get()) {
        requests_.send(*client, filters);
    }
}

void MqttController::renew_subscriptions(bool again) {
    if (const std::shared_ptr<mqtt::async_client> client = client_.get()) {
        requests_.send(*client, requests_.renewal(), again);
    }
}

std::shared_ptr<mqtt::async_client> MqttController::connected_client() const {
    std::shared_ptr<mqtt::async_client> client = client_.get();
    return isConnected() ? client : nullptr;
}

bool MqttController::currentMessageRetained() {
    return delivering_retained();
}

std::optional<ResponseRoute> MqttController::currentResponseRoute() {
    return delivering_response_route();
}

void MqttController::LibraryHooks::message_arrived(mqtt::const_message_ptr msg) {
    const Clock::time_point arrived = Clock::now();
    controller.last_arrival_.set(arrived);
    const std::string& received_topic = msg->get_topic();
    const std::string& payload = msg->get_payload_str();  // no copy: it may be large
    if (!controller.size_bound_.admits(received_topic, payload.size())) {
        controller.limits_.droppedIncoming(payload.size());
        return;  // never copied or parsed: one message of any size must not exhaust the board
    }
    const DeliveryScope running(*msg, controller.callback_since_, arrived);
    if (!controller.registry_.dispatch(received_topic, payload, subscription_identifiers(*msg))) {
        print_chatter("收到消息，但未匹配任何已注册的回调: ", received_topic);
    }
}
