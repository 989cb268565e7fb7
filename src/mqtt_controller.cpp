#include "mqtt_controller.h"
#include "connect_failure.h"
#include "connection_plan.h"
#include "console_line.h"
#include "gateway_counters.h"
#include "mqtt_reason_code.h"
#include "tcp_probe.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace {

// The library ends a connection on a packet it cannot parse (garbage after CONNACK, a topic
// length beyond the packet) without giving a cause; only its error trace says so ("Bad MQTT
// packet, type 3"). The last such trace, for the loss that follows it.
struct ProtocolErrorTrace {
    std::mutex mutex;
    std::string text;
    std::chrono::steady_clock::time_point at{};
};
ProtocolErrorTrace& protocol_error_trace() {
    static ProtocolErrorTrace* trace = new ProtocolErrorTrace;  // library threads outlive exit
    return *trace;
}

void library_trace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
    if (level < MQTTASYNC_TRACE_ERROR || message == nullptr) {
        return;
    }
    const char* bad = std::strstr(message, "Bad MQTT packet");
    if (bad == nullptr) {
        return;
    }
    ProtocolErrorTrace& trace = protocol_error_trace();
    std::lock_guard<std::mutex> lock(trace.mutex);
    trace.text = cut_for_log(bad, 100);
    trace.at = std::chrono::steady_clock::now();
}

// The protocol error traced just now, if one was: the cause of the loss it brings.
std::optional<std::string> recent_protocol_error() {
    ProtocolErrorTrace& trace = protocol_error_trace();
    std::lock_guard<std::mutex> lock(trace.mutex);
    if (trace.text.empty() ||
        std::chrono::steady_clock::now() - trace.at > std::chrono::seconds(2)) {
        return std::nullopt;
    }
    std::string text = std::move(trace.text);
    trace.text.clear();
    return text;
}

// Set by the dispatch for the callbacks it calls on the library's thread.
thread_local bool t_delivering_retained = false;
thread_local const mqtt::message* t_delivering = nullptr;

// The return code of a refused filter in a SUBACK (MQTT 3.1.1); MQTT 5 codes from here up are
// refusals too.
constexpr int kSubackFailure = 0x80;

// The library's code for a publish refused because its queue is full.
constexpr int kLibraryQueueFull = -12;

// Never subscribed by anyone: the broker's answer to unsubscribing it is the probe's answer.
const char kProbeFilter[] = "positioning-gateway/no-subscription";

// This process's token in its delivery probe's messages.
std::string draw_instance_token() {
    std::random_device random;
    const char* digits = "0123456789abcdef";
    std::string token;
    for (int k = 0; k < 16; ++k) {
        token.push_back(digits[random() % 16]);
    }
    return token;
}

}  // namespace

MqttController::MqttController(const std::string& broker_address, const std::string& client_id)
    : callback_handler_(*this),
      server_uri_(broker_address),
      server_address_(parse_broker_uri(broker_address)),
      client_id_(client_id),
      probe_(draw_instance_token()) {
    client_version_ = versions_.versionFor(server_uri_);
    client_ = make_client(client_version_);
    static std::once_flag trace_installed;
    std::call_once(trace_installed, [] {
        MQTTAsync_setTraceCallback(library_trace);
        MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    });
    // Drawn on the watch's thread only, for each interval: a fleet asks spread out.
    watch_.setStuckCheck([this](Clock::time_point now) -> std::optional<std::string> {
        if (const std::size_t held = held_after_drop_.exchange(0); held > 0 && isConnected()) {
            return "MQTT 3.1.1 下丢弃的 " + std::to_string(held) +
                   " 字节消息仍占着 MQTT 库的读缓冲区，换用新的客户端重新连接以归还这些内存";
        }
        return unanswered_subscription(now);
    });
    watch_.setIntervalDraw([random = std::mt19937(std::random_device{}())]() mutable {
        return std::uniform_real_distribution<double>(0.0, 1.0)(random);
    });
}

MqttController::~MqttController() {
    reconnect_.stop();  // before the client goes: the loop's attempts use it
    watch_.stop();      // and so do the watch's questions
    disconnect();
    // The library's threads call into the handler, the registry and the callables: the client
    // goes first so that none of them is used while it is being destroyed. It goes outside the
    // client lock: its destruction takes the library's lock, under which a message callback
    // asks for the client.
    release_client();
}

void MqttController::release_client() {
    std::shared_ptr<mqtt::async_client> old;
    {
        std::lock_guard<std::mutex> lock(client_mutex_);
        old = std::move(client_);
    }
    // The callers' copies last one call each; the client goes here, never on a thread of the
    // library's, which its destruction waits for.
    while (old.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    old.reset();
}

std::shared_ptr<mqtt::async_client> MqttController::make_client(int version) {
    static_assert(kMqttVersion5 == MQTTVERSION_5 && kMqttVersion311 == MQTTVERSION_3_1_1);
    // The library takes an MQTT 5 connection only on a client made for 5, and a 3.1.1 one only
    // on a client made for 3.1.1 or earlier.
    auto client = version == kMqttVersion5
                      ? std::make_shared<mqtt::async_client>(
                            server_uri_, client_id_,
                            mqtt::create_options(MQTTVERSION_5, kMaxBufferedMessages),
                            static_cast<mqtt::iclient_persistence*>(nullptr))
                      : std::make_shared<mqtt::async_client>(
                            server_uri_, client_id_, kMaxBufferedMessages,
                            static_cast<mqtt::iclient_persistence*>(nullptr));
    client->set_callback(callback_handler_);
    if (version == kMqttVersion5) {
        // A DISCONNECT of the broker's, with its reason; the library then reports the loss
        // without one.
        client->set_disconnected_handler([this](const mqtt::properties&, mqtt::ReasonCode reason) {
            lose_connection(
                "代理断开了连接：" + mqtt_reason::text(reason, mqtt_reason::Packet::disconnect),
                static_cast<int>(reason));
        });
    }
    return client;
}

std::shared_ptr<mqtt::async_client> MqttController::client() const {
    std::lock_guard<std::mutex> lock(client_mutex_);
    return client_;
}

void MqttController::replace_client(int version) {
    release_client();
    auto fresh = make_client(version);
    std::lock_guard<std::mutex> lock(client_mutex_);
    client_ = std::move(fresh);
    client_version_ = version;
}

int MqttController::client_version() const {
    std::lock_guard<std::mutex> lock(client_mutex_);
    return client_version_;
}

void MqttController::setProtocolVersion(MqttVersionChoice choice) {
    versions_.setChoice(choice);
}

int MqttController::sessionVersion() const {
    return session_version_;
}

void MqttController::setServers(const std::vector<BrokerAddress>& servers) {
    servers_ = servers;
}

void MqttController::setTls(const TlsFiles& files) {
    tls_ = files;
}

void MqttController::setProbeTiming(std::chrono::seconds interval, std::chrono::seconds patience) {
    watch_.setTiming(interval, patience);
    probe_patience_ = patience;
}

void MqttController::setConnectTimeout(std::chrono::seconds timeout) {
    connect_timeout_ = timeout;
}

void MqttController::setMaxMessageBytes(std::size_t bytes) {
    size_bound_.setMaxBytes(bytes);
}

mqtt::connect_options MqttController::build_options(const std::string& server_uri, int version) {
    mqtt::connect_options options;
    // One version and nothing else. With the default (0) the library answers every lost
    // connection with a connection of its own in MQTT 3.1, and a reconnection of ours rebuilds
    // the library's server list under it: the receive thread then reads a freed list (Paho C
    // 1.3.12; upstream's b585c1f, in 1.3.13, falls back only when the first attempt failed).
    // The fallback from 5 to 3.1.1 is ours (try_servers), with a fresh client.
    options.set_mqtt_version(version);
    options.set_keep_alive_interval(static_cast<int>(kKeepAlive.count()));
    if (version == kMqttVersion5) {
        options.set_clean_start(true);
        // The broker sends nothing larger: a message beyond the bound never reaches memory.
        mqtt::properties properties;
        if (const std::uint32_t largest = maximum_packet_size(size_bound_.maxBytes())) {
            properties.add(
                mqtt::property(mqtt::property::MAXIMUM_PACKET_SIZE, static_cast<int32_t>(largest)));
        }
        options.set_properties(properties);
    } else {
        options.set_clean_session(true);
    }
    // Reconnections are made by reconnect_: the library's own would retry silently.
    options.set_automatic_reconnect(false);
    options.set_connect_timeout(connect_timeout_);
    options.set_servers(std::make_shared<mqtt::string_collection>(std::vector{server_uri}));
    if (last_will_) {
        options.set_will_message(last_will_);
    }
    if (!username_.empty()) {
        options.set_user_name(username_);
        options.set_password(password_);
    }
    if (tls_) {
        mqtt::ssl_options ssl;
        ssl.set_trust_store(tls_->ca_file);
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true);  // the certificate must name the host connected to
        if (!tls_->cert_file.empty()) {
            ssl.set_key_store(tls_->cert_file);
        }
        if (!tls_->key_file.empty()) {
            ssl.set_private_key(tls_->key_file);
        }
        // No set_error_handler: the library keeps a pointer to a copy of these options that
        // is gone once connect() returns, and calls the handler through it later.
        options.set_ssl(ssl);
    }
    return options;
}

std::string MqttController::failure_text(const mqtt::exception& e, const BrokerAddress& server,
                                         int version, std::optional<bool> port_answers) {
    // An MQTT 5 CONNACK's refusal: the library gives its reason code as the return code.
    const int reason_code =
        version != kMqttVersion5                            ? 0
        : e.get_reason_code() >= mqtt_reason::kFirstFailure ? e.get_reason_code()
        : e.get_return_code() >= mqtt_reason::kFirstFailure ? e.get_return_code()
                                                            : 0;
    if (reason_code == 0) {
        return connect_failure_text(e.get_return_code(), e.what(), server, tls_.has_value(),
                                    port_answers, tls_ ? &*tls_ : nullptr);
    }
    // Explained in the words of the 3.1.1 refusal that means the same, then by its code.
    const std::string words = connect_failure_reason(
        mqtt_reason::connack_return_code_311(reason_code), tls_.has_value(), false);
    return cut_for_log(e.what()) + "（" + (words.empty() ? "" : words + "；") +
           mqtt_reason::text(reason_code, mqtt_reason::Packet::connack) + "）";
}

bool MqttController::identifiers_available(const mqtt::token& token) {
    // Available unless the CONNACK says otherwise.
    try {
        const mqtt::properties& properties = token.get_connect_response().get_properties();
        return !properties.contains(mqtt::property::SUBSCRIPTION_IDENTIFIERS_AVAILABLE) ||
               mqtt::get<uint8_t>(properties, mqtt::property::SUBSCRIPTION_IDENTIFIERS_AVAILABLE) !=
                   0;
    } catch (const std::exception&) {
        return false;  // nothing readable: the dispatch of 3.1.1, which always works
    }
}

int MqttController::overload_refusal(const mqtt::exception& e, int version) {
    // 3.1.1 has one refusal of the kind: its return code 3, Server unavailable.
    constexpr int kServerUnavailable311 = 3;
    constexpr int kServerUnavailable = 0x88;
    if (version != kMqttVersion5) {
        return e.get_return_code() == kServerUnavailable311 ? kServerUnavailable : 0;
    }
    for (const int code : {e.get_reason_code(), e.get_return_code()}) {
        if (TakeoverRule::asksToWait(code)) {
            return code;
        }
    }
    return 0;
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
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        busy_refusal_ = 0;  // of this pass's attempts only
    }
    std::optional<ConnectionStep> step = plan.first();
    while (step) {
        if (cancelled()) {
            return Attempt::cancelled;  // a stop: no further server, no line
        }
        const BrokerAddress& server = servers[step->server];
        const std::string uri = uri_of(step->server);
        const int version = step->version;
        const auto attempt_started = Clock::now();
        if (client_version() != version) {
            replace_client(version);
        }
        const std::shared_ptr<mqtt::async_client> client = this->client();
        try {
            {
                // A loss reported from here on is this attempt's connection's.
                std::lock_guard<std::mutex> lock(state_mutex_);
                loss_reported_ = false;
            }
            // The library ends an attempt that gets no answer after connect_timeout_: a connect
            // of the library's must never be under way when the next one starts.
            const mqtt::token_ptr token = client->connect(build_options(uri, version));
            // The library ends the attempt itself; this bound is for a library that cannot (its
            // threads did not start).
            const auto deadline = Clock::now() + connect_timeout_ + std::chrono::seconds(5);
            while (!token->wait_for(std::chrono::milliseconds(25))) {
                if (cancelled()) {
                    return Attempt::cancelled;
                }
                if (Clock::now() >= deadline) {
                    std::lock_guard<std::mutex> lock(state_mutex_);
                    loss_reported_ = true;  // no connection: nothing to lose
                    add_failure(uri, "在 " + std::to_string(connect_timeout_.count() + 5) +
                                         " 秒内没有结果");
                    return Attempt::failed;
                }
            }
            // The library's own notification may still be on its way on another thread; a
            // caller that subscribes right after a successful connect must not be refused.
            session_version_ = version;
            note_broker_maximum(*token, version);
            subscription_ids_ = version == kMqttVersion5 && identifiers_available(*token);
            if (!mark_connected()) {
                failures += (failures.empty() ? "" : "；") + std::string("连接建立后随即断开");
                return Attempt::failed;
            }
            if (version == kMqttVersion5) {
                versions_.connectedWith5(uri);
            }
            if (step->after_close_on_5 && versions_.keep311(uri)) {
                print_warning(std::cerr, "警告：MQTT 代理 ", uri,
                              " 收到 MQTT 5 的 CONNECT 后未作应答即关闭连接（", failure_with_5,
                              "），以 MQTT 3.1.1 连接成功；", fallback_scope());
            }
            if (servers.size() > 1) {
                print_line(std::cout, "已连接到 MQTT 代理: ", uri);
            }
            bool moved = false;
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                moved = !connected_server_.empty() && connected_server_ != uri;
                connected_server_ = uri;
            }
            if (moved) {
                watch_.movedTo(Clock::now());
            }
            return Attempt::connected;
        } catch (const mqtt::exception& e) {
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                loss_reported_ = true;  // no connection: nothing to lose
            }
            if (cancelled()) {
                // Failed because the gateway is stopping (the port went with the stop, say): the
                // failure is no news, and neither probe nor fallback is wanted.
                return Attempt::cancelled;
            }
            if (const int refusal = overload_refusal(e, version); refusal != 0) {
                std::lock_guard<std::mutex> lock(state_mutex_);
                busy_refusal_ = refusal;
            }
            if (versions_.fallBack(uri, version, e.get_return_code(), e.get_reason_code())) {
                if (versions_.firstWord(uri)) {
                    print_warning(std::cerr, "警告：MQTT 代理 ", uri, " 不接受 MQTT 5（",
                                  failure_text(e, server, version),
                                  "），立即改用 MQTT 3.1.1 连接；", fallback_scope());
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
            const std::string text = failure_text(e, server, version, port_answers);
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

std::string MqttController::fallback_scope() {
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(ProtocolVersionPolicy::kAskFiveAgain);
    return "对这一代理约 " + std::to_string(minutes.count()) +
           " 分钟内不再尝试 MQTT 5（其他代理不受影响），之后再试。";
}

bool MqttController::mark_connected() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (loss_reported_) {
        return false;
    }
    if (!is_connected_) {
        connected_at_ = Clock::now();
        made_after_failures_ = failed_since_loss_ > 0;
        failed_since_loss_ = 0;
        GatewayCounters::add(gatewayCounters().connections);
        watch_.connected(connected_at_);
    }
    is_connected_ = true;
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
    print_line(std::cout, "正在连接到 MQTT 代理...");
    std::string failures;
    const Attempt attempt = try_servers(
        cancelled ? cancelled : [] { return false; }, failures);
    if (attempt == Attempt::connected) {
        renew_subscriptions();  // what was registered before there was a connection
        return true;
    }
    if (attempt == Attempt::cancelled) {
        return false;
    }
    print_line(std::cerr, "错误：连接时发生异常 - ", failures);
    is_connected_ = false;
    return false;
}

bool MqttController::connectQuietly(const std::function<bool()>& cancelled) {
    if (isConnected()) {
        return true;
    }
    replace_client(versions_.versionFor(servers_.empty() ? server_uri_ : servers_.front().uri()));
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
    replace_client(versions_.versionFor(servers_.empty() ? server_uri_ : servers_.front().uri()));
    std::string failures;
    switch (try_servers(cancelled, failures)) {
        case Attempt::failed: {
            int busy = 0;
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                ++failed_since_loss_;
                busy = std::exchange(busy_refusal_, 0);
            }
            if (busy == 0) {
                print_line(std::cerr, "错误：重新连接失败 - ", failures);
                return false;
            }
            const std::chrono::milliseconds pause = wait_for_busy_broker();
            print_line(std::cerr, "错误：重新连接失败 - ", failures, "；代理表示过载（",
                       mqtt_reason::text(busy, mqtt_reason::Packet::connack), "），约 ",
                       (pause.count() + 500) / 1000, " 秒后再试。");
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

namespace {

// Drawn for each pause: a fleet that lost its broker together comes back spread out.
double uniform_draw() {
    thread_local std::mt19937 random{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

}  // namespace

std::chrono::milliseconds MqttController::wait_for_busy_broker() {
    const std::chrono::milliseconds pause = jittered(TakeoverRule::kBusyStep, uniform_draw());
    std::lock_guard<std::mutex> lock(state_mutex_);
    busy_pause_ = pause;
    return pause;
}

std::chrono::milliseconds MqttController::next_reconnect_delay(unsigned failed_attempts) {
    std::chrono::milliseconds step;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (const std::optional<std::chrono::milliseconds> busy = std::exchange(busy_pause_, {})) {
            return *busy;  // drawn already, and said in its line
        }
        step = takeover_.step(reconnect_delay(failed_attempts));
    }
    return jittered(step, uniform_draw());
}

void MqttController::lose_connection(std::string cause, int reason_code, bool dropped_by_us) {
    if (cause.empty()) {
        if (const std::optional<std::string> error = recent_protocol_error()) {
            // Not the broker closing nor a second client taking over: no count toward that.
            cause = "代理发送了不合规的数据包（" + *error + "），MQTT 库断开了连接";
            dropped_by_us = true;
        }
    }
    bool takeover = false;
    bool certain_takeover = false;
    const bool replaced = replacing_connection_.exchange(false);
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (loss_reported_) {
            return;  // one report per connection
        }
        loss_reported_ = true;
        is_connected_ = false;
        if (!replaced) {
            GatewayCounters::add(gatewayCounters().losses);
        }
        {
            std::lock_guard<std::mutex> granted_lock(granted_mutex_);
            granted_.clear();  // the next session starts without them
        }
        if (reason_code == mqtt_reason::kSessionTakenOver) {
            // An MQTT 5 broker says so when another client took the session: no need to guess
            // from a run of short connections.
            certain_takeover = true;
            takeover = takeover_.sessionTakenOver();
        } else if (!dropped_by_us && made_after_failures_) {
            takeover = takeover_.connectionLostAfterFailures();  // a restart, not a takeover
        } else if (!dropped_by_us) {
            takeover = takeover_.connectionLost(Clock::now() - connected_at_);
        }
        failed_since_loss_ = 0;
        std::lock_guard<std::mutex> granted_lock(granted_mutex_);
        awaiting_answer_.clear();  // those requests went with the connection
    }
    if (replaced) {
        print_line(std::cout, "MQTT 连接已按新的设置关闭（", cause, "），正在重新连接...");
        if (automatic_reconnect_) {
            reconnect_.start();
        }
        return;
    }
    // The library gives no reason when the broker or the network closed the connection.
    if (cause.empty()) {
        cause = "对端关闭了连接或网络中断";
    }
    print_line(std::cerr, "错误：连接已丢失。原因: ", cause);
    if (TakeoverRule::asksToWait(reason_code)) {
        const std::chrono::milliseconds pause = wait_for_busy_broker();
        print_warning(std::cerr, "警告：代理表示过载（",
                      mqtt_reason::text(reason_code, mqtt_reason::Packet::disconnect), "），约 ",
                      (pause.count() + 500) / 1000, " 秒后再重新连接。");
    }
    if (takeover && certain_takeover) {
        print_warning(
            std::cerr, "警告：MQTT 代理以 ",
            mqtt_reason::text(mqtt_reason::kSessionTakenOver, mqtt_reason::Packet::disconnect),
            " 断开了连接：另一个客户端使用了同一客户端标识 ", quoted_for_log(client_id_),
            "（每个网关应有自己的 GATEWAY_MQTT_CLIENT_ID）；重新连接的间隔延长到约 ",
            kTakeoverStep.count(), " 秒。");
    } else if (takeover) {
        print_warning(std::cerr, "警告：与 MQTT 代理的连接已连续 ", kShortConnectionsForTakeover,
                      " 次在建立后 ", kShortConnection.count(),
                      " 秒内断开：很可能另一个客户端使用了同一客户端标识 ",
                      quoted_for_log(client_id_),
                      "（每个网关应有自己的 GATEWAY_MQTT_CLIENT_ID），或代理不接受本网关的会话；"
                      "重新连接的间隔延长到约 ",
                      kTakeoverStep.count(), " 秒。");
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
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (isConnected() && client) {
        try {
            print_line(std::cout, "正在断开与 MQTT 代理的连接...");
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
                print_line(std::cout, "已断开连接。");
            } else {
                print_line(std::cerr, "错误：断开连接超时（", kDisconnectPatience.count(),
                           " 秒），不再等待。");
            }
        } catch (const mqtt::exception& e) {
            print_line(std::cerr, "错误：断开连接时发生异常 - ", cut_for_log(e.what()));
        }
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    loss_reported_ = true;  // an orderly end is no loss
    is_connected_ = false;
    std::lock_guard<std::mutex> granted_lock(granted_mutex_);
    granted_.clear();
}

bool MqttController::isConnected() const {
    return is_connected_;
}

void MqttController::setOnConnectSuccessCallback(ConnectionSuccessCallback cb) {
    on_connect_success_cb_ = std::move(cb);
}

void MqttController::setOnConnectionLostCallback(ConnectionLostCallback cb) {
    on_connection_lost_cb_ = std::move(cb);
}

void MqttController::setOnConnectedAgainCallback(ConnectionSuccessCallback cb) {
    on_connected_again_cb_ = std::move(cb);
}

void MqttController::setOnGrantedCallback(std::function<void(const std::string& filter)> cb) {
    on_granted_cb_ = std::move(cb);
}

void MqttController::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retained) {
    publish(topic, payload, qos, retained, PublishProperties{});
}

void MqttController::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retained, const PublishProperties& properties) {
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (!isConnected() || !client) {
        print_line(std::cerr, "错误：未连接，无法发布消息到主题 ", quoted_for_log(topic));
        return;
    }
    if (!fits_broker(topic, payload.size(), qos, 0)) {
        return;
    }
    mqtt::message_ptr message;
    try {
        message = mqtt::make_message(topic, payload);
        message->set_qos(qos);  // the library refuses a QoS beyond 2 here
        message->set_retained(retained);
        if (session_version_ == kMqttVersion5 &&
            (properties.expiry.count() > 0 || !properties.user.empty())) {
            mqtt::properties sent;
            if (properties.expiry.count() > 0) {
                sent.add(mqtt::property(mqtt::property::MESSAGE_EXPIRY_INTERVAL,
                                        static_cast<int>(properties.expiry.count())));
            }
            for (const auto& [name, value] : properties.user) {
                sent.add(mqtt::property(mqtt::property::USER_PROPERTY, name, value));
            }
            // Moved, not copied: a copy of the library's list and its free cost some 5,000
            // instructions a stream message.
            message->set_properties(std::move(sent));
        }
    } catch (const mqtt::exception& e) {
        print_line(std::cerr, "错误：发布消息时发生异常 - ", cut_for_log(e.what()));
        return;
    }
    send(*client, message);
}

void MqttController::publishResponse(const std::string& topic, const std::string& payload,
                                     const std::string& correlation_data) {
    publishResponse(topic, payload, correlation_data, PublishProperties{});
}

void MqttController::publishResponse(const std::string& topic, const std::string& payload,
                                     const std::string& correlation_data,
                                     const PublishProperties& extra) {
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (!isConnected() || !client) {
        print_line(std::cerr, "错误：未连接，无法发布消息到主题 ", quoted_for_log(topic));
        return;
    }
    const std::size_t properties =
        correlation_data.empty() ? 0 : correlation_data_bytes(correlation_data.size());
    if (!fits_broker(topic, payload.size(), 0, properties, true)) {
        return;
    }
    auto message = mqtt::make_message(topic, payload, 0, false);
    if (!correlation_data.empty() || !extra.user.empty()) {
        mqtt::properties properties;
        if (!correlation_data.empty()) {
            properties.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation_data));
        }
        for (const auto& [name, value] : extra.user) {
            properties.add(mqtt::property(mqtt::property::USER_PROPERTY, name, value));
        }
        message->set_properties(std::move(properties));
    }
    send(*client, message);
}

void MqttController::note_broker_maximum(const mqtt::token& token, int version) {
    std::uint32_t maximum = 0;
    if (version == kMqttVersion5) {
        try {
            const mqtt::connect_response response = token.get_connect_response();
            const mqtt::properties& properties = response.get_properties();
            if (properties.contains(mqtt::property::MAXIMUM_PACKET_SIZE)) {
                maximum = mqtt::get<std::uint32_t>(properties, mqtt::property::MAXIMUM_PACKET_SIZE);
            }
        } catch (const mqtt::exception&) {
            maximum = 0;  // no CONNACK properties to read: the protocol's own limit
        }
    }
    broker_maximum_packet_.store(maximum, std::memory_order_relaxed);
}

std::uint32_t MqttController::brokerMaximumPacket() const {
    return broker_maximum_packet_.load(std::memory_order_relaxed);
}

bool MqttController::fits_broker(const std::string& topic, std::size_t payload_bytes, int qos,
                                 std::size_t properties_bytes, bool response) {
    const std::uint32_t maximum = brokerMaximumPacket();
    const std::size_t bytes = publish_packet_bytes(
        topic.size(), payload_bytes, qos, session_version_ == kMqttVersion5, properties_bytes);
    if (fits_broker_maximum(bytes, maximum)) {
        return true;
    }
    // Sent, the packet would make the broker end the connection (0x95 Packet too large).
    uint64_t dropped = 0;
    if (oversize_publishes_.add(Clock::now(), dropped)) {
        print_line(
            std::cerr, "错误：", response ? "响应主题 " : "主题 ", quoted_for_log(topic), " 上的",
            response ? "应答" : "消息", "有 ", bytes, " 字节，超过代理的最大报文长度 ", maximum,
            " 字节，未发送", response ? "，只在位置主题上应答" : "", "（", dropped,
            " 条消息因此未发送，此类消息每 ", kDropReportInterval.count(), " 秒报告一次）。");
    }
    return false;
}

void MqttController::send(mqtt::async_client& client, const mqtt::message_ptr& message) {
    try {
        client.publish(message);  // delivery is not awaited: the token is dropped
    } catch (const mqtt::exception& e) {
        if (e.get_return_code() != kLibraryQueueFull) {
            print_line(std::cerr, "错误：发布消息时发生异常 - ", cut_for_log(e.what()));
            return;
        }
        // Under an overload every answer beyond the queue is refused: one line now and then.
        watch_.publishRefused(Clock::now(), cut_for_log(e.what()));
    }
}

std::optional<MqttController::Clock::time_point> MqttController::watchQuietSince() const {
    return watch_.quietSince();
}

std::optional<BrokerWatch::Question> MqttController::ask_broker() {
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (!isConnected() || !client) {
        return std::nullopt;
    }
    mqtt::token_ptr token;
    try {
        token = client->unsubscribe(kProbeFilter);
    } catch (const mqtt::exception&) {
        return std::nullopt;  // the connection is going, which the library reports itself
    }
    const auto answered = [token] {
        try {
            return token->wait_for(std::chrono::milliseconds(0));
        } catch (const mqtt::exception&) {
            return true;  // failed: the connection is going, which the library reports itself
        }
    };
    BrokerWatch::Question question{answered, [this] { return isConnected(); }};
    // Only on a subscription the broker granted: one it refused (an ACL) is no delivery lost.
    if (probe_.active() && isGranted(probe_.topic())) {
        const DeliveryProbe::Message message = probe_.next(connected_server());
        if (message.number != 0) {
            publish(probe_.topic(), message.payload, 0, false);
            question.delivered = [this, number = message.number] { return probe_.back(number); };
        }
    }
    return question;
}

std::string MqttController::connected_server() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return connected_server_;
}

void MqttController::startDeliveryProbe(const std::string& topic) {
    // Before the subscription, which asks for the topic's options; the watch asks for the probe
    // only once the broker granted it.
    if (!probe_.start(topic)) {
        return;  // once per controller
    }
    subscribe(topic, 0,
              [this](const std::string&, const std::string& payload) { probe_heard(payload); });
}

void MqttController::probe_heard(const std::string& payload) {
    switch (probe_.arrived(payload)) {
        case DeliveryProbe::Heard::own:
            probe_.cameBack(connected_server());
            break;
        case DeliveryProbe::Heard::twin:
            // Each of the two hears the other's probe: both say so.
            if (probe_.firstTwin()) {
                print_warning(std::cerr, "警告：在探测主题 ", quoted_for_log(probe_.topic()),
                              " 上收到另一个网关的探测消息：两个网关使用了同一设备标识（每个网关"
                              "应有自己的设备标识，它们的命令和位置主题也相同）。");
            }
            break;
        case DeliveryProbe::Heard::not_probe:
            break;
    }
}

bool MqttController::probe_refused_here() {
    const std::string broker = connected_server();
    if (probe_.missed(broker)) {
        // Never once back on this broker: its rules refuse the probe, most likely, and a
        // reconnection would change nothing. Said once; the probe is left off there.
        print_warning(std::cerr, "警告：MQTT 代理 ", broker, " 从未把网关的探测消息（主题 ",
                      quoted_for_log(probe_.topic()),
                      "）投递回来，很可能代理的访问规则不允许发布或订阅它；此后不再在这一代理上"
                      "探测投递（请在访问规则中允许该主题）。");
        return true;
    }
    return probe_.leftOff(broker);
}

std::optional<BrokerWatch::Question> MqttController::act_on(const BrokerWatch::Decision& decision) {
    // The message is judged missing this long after the broker's answer (the answer itself
    // may take up to the patience).
    const auto patience = [this] {
        return std::to_string(
            std::min<std::chrono::seconds>(probe_patience_, BrokerWatch::kDeliveryGrace).count());
    };
    switch (decision.action) {
        case BrokerWatch::Action::ask:
            return ask_broker();
        case BrokerWatch::Action::renew:
            if (probe_refused_here()) {
                break;
            }
            print_warning(
                std::cerr, "警告：代理仍在应答，但 ", patience(),
                " 秒内没有把网关自己的探测消息投递回来（也没有别的消息），重新订阅全部主题。");
            renew_subscriptions();
            break;
        case BrokerWatch::Action::reconnect:
            if (probe_refused_here()) {
                break;
            }
            print_line(std::cerr,
                       "错误：重新订阅后代理仍没有投递网关自己的探测消息，断开并重新连接。");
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
    if (const std::shared_ptr<mqtt::async_client> client = this->client()) {
        try {
            client->disconnect(0);
        } catch (const mqtt::exception&) {
        }
    }
    lose_connection(cause, -1, true);
}

void MqttController::note_requested(const std::vector<std::string>& filters) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(granted_mutex_);
    for (const std::string& filter : filters) {
        awaiting_answer_.emplace(filter, now);  // the first request's time counts
    }
}

void MqttController::note_answered(const std::vector<std::string>& filters) {
    std::lock_guard<std::mutex> lock(granted_mutex_);
    for (const std::string& filter : filters) {
        awaiting_answer_.erase(filter);
    }
}

std::optional<std::string> MqttController::unanswered_subscription(Clock::time_point now) {
    if (!isConnected()) {
        return std::nullopt;
    }
    // A broker that delivers meanwhile is busy: under a flood mosquitto drops the answers to
    // subscriptions along with the messages it cannot deliver.
    const std::optional<Clock::time_point> arrived = last_arrival_.get();
    std::lock_guard<std::mutex> lock(granted_mutex_);
    for (const auto& [filter, since] : awaiting_answer_) {
        if (now - since >= connect_timeout_ && !(arrived && *arrived >= since)) {
            std::string cause = "代理在 " + std::to_string(connect_timeout_.count()) +
                                " 秒内没有应答主题 " + quoted_for_log(filter) +
                                " 的订阅（没有 SUBACK，或 SUBACK 与请求不符）";
            awaiting_answer_.clear();
            return cause;
        }
    }
    return std::nullopt;
}

// The operations below change the registry under callbacks_mutex_ and call into the library
// only after releasing it (the lock order: include/mqtt_controller.h).
//
// The registry is what the gateway wants subscribed, connected or not: a filter registered while
// disconnected is asked for at the next connection (renew_subscriptions), one removed while
// disconnected is gone from the next session. Only a broker's refusal takes a filter out that
// the caller put in.

namespace {

// The library refuses a request with this code when the connection has just gone: the filter
// stays registered and goes out with the others once the connection is back.
constexpr int kLibraryDisconnected = -3;

}  // namespace

void MqttController::subscribe(const std::string& topic, int qos, MessageCallback callback) {
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        topic_callbacks_[topic] = std::move(callback);
        topic_qos_[topic] = qos;
        std::uint32_t id = 0;
        identify(topic, id);
        registered_count_ = topic_callbacks_.size();
    }
    // Registered first, looked at the connection second: a connection made meanwhile renews
    // the registry after raising the flag, so one of the two sends the request.
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (!isConnected() || !client) {
        print_warning(std::cerr, "警告：未连接，主题 ", quoted_for_log(topic), " 将在连接后订阅。");
        return;
    }
    try {
        print_chatter(std::cout, "正在订阅主题: ", topic);
        request_subscription(*client, topic, qos);
    } catch (const mqtt::exception& e) {
        print_line(std::cerr, "订阅错误: ", cut_for_log(e.what()));
        if (e.get_return_code() != kLibraryDisconnected) {
            forget(topic);  // a request the library can never send
        }
    }
}

void MqttController::subscribe(const std::vector<std::string>& topics, int qos,
                               const MessageCallback& callback) {
    std::uint32_t batch_id = 0;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const auto& topic : topics) {
            topic_callbacks_[topic] = callback;
            topic_qos_[topic] = qos;
            topic_ids_.erase(topic);  // one identifier for the request's filters, as below
        }
        for (const auto& topic : topics) {
            identify(topic, batch_id);
        }
        registered_count_ = topic_callbacks_.size();
    }
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (!isConnected() || !client) {
        print_warning(std::cerr, "警告：未连接，多个主题将在连接后订阅。");
        return;
    }
    auto filters = std::make_shared<mqtt::string_collection>(topics);
    const mqtt::iasync_client::qos_collection qos_levels(topics.size(), qos);
    try {
        print_line(std::cout, "正在批量订阅主题...");
        // One SUBSCRIBE carries one identifier, shared by its filters (which share a callback).
        mqtt::properties properties;
        if (subscription_ids_.load() && batch_id != 0) {
            properties.add(mqtt::property(mqtt::property::SUBSCRIPTION_IDENTIFIER,
                                          static_cast<int32_t>(batch_id)));
        }
        // Without options: the library's list of options for several filters crashes (1.2.0).
        note_requested(topics);
        client->subscribe(filters, qos_levels, nullptr, subscription_listener_, {}, properties);
    } catch (const mqtt::exception& e) {
        print_line(std::cerr, "批量订阅错误: ", cut_for_log(e.what()));
        if (e.get_return_code() != kLibraryDisconnected) {
            for (const auto& topic : topics) {
                forget(topic);
            }
        }
    }
}

void MqttController::unsubscribe(const std::string& topic) {
    forget(topic);
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (!isConnected() || !client) {
        // The clean session the next connection begins holds no subscription of it either.
        print_warning(std::cerr, "警告：未连接，主题 ", quoted_for_log(topic),
                      " 已从订阅表中移除。");
        return;
    }
    try {
        print_chatter(std::cout, "正在取消订阅主题: ", topic);
        client->unsubscribe(topic);
    } catch (const mqtt::exception& e) {
        print_line(std::cerr, "取消订阅错误: ", cut_for_log(e.what()));
    }
}

mqtt::subscribe_options MqttController::subscribe_options(const std::string& filter,
                                                          bool again) const {
    // On MQTT 5 the broker is told not to send back what the gateway publishes itself (a
    // Response Topic may name one of its own subscriptions), except on the delivery probe's
    // topic, whose whole point is to come back; 3.1.1 knows no options, and a broker sends the
    // retained messages of a filter at every SUBSCRIBE of it.
    const bool probe_topic = probe_.isTopic(filter);
    if (session_version_ != kMqttVersion5) {
        return mqtt::subscribe_options();
    }
    return mqtt::subscribe_options(!probe_topic, false,
                                   again ? mqtt::subscribe_options::SEND_RETAINED_ON_NEW
                                         : mqtt::subscribe_options::SEND_RETAINED_ON_SUBSCRIBE);
}

std::string MqttController::suback_reason(int code) const {
    return session_version_ == kMqttVersion5
               ? "原因码 " + mqtt_reason::text(code, mqtt_reason::Packet::suback)
               : "返回码 " + std::to_string(code);
}

void MqttController::identify(const std::string& filter, std::uint32_t& shared) {
    // Under callbacks_mutex_. Kept for the filter's lifetime in the registry: a message still
    // on its way under the old identifier finds the same one.
    if (topic_ids_.count(filter) != 0) {
        return;
    }
    if (shared == 0) {
        constexpr std::uint32_t kLargestIdentifier = 268435455;  // a variable byte integer's
        next_subscription_id_ = next_subscription_id_ % kLargestIdentifier + 1;
        shared = next_subscription_id_;
    }
    topic_ids_[filter] = shared;
}

void MqttController::request_subscription(mqtt::async_client& client, const std::string& filter,
                                          int qos, bool again) {
    // On MQTT 5 each subscription carries an identifier of its own: a message that matches two
    // of the gateway's filters comes once per subscription, each copy naming its own, and the
    // dispatch hands each copy to its filter alone (as one message on 3.1.1 reaches each
    // matching filter once).
    mqtt::properties properties;
    if (subscription_ids_.load()) {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        if (const auto id = topic_ids_.find(filter); id != topic_ids_.end()) {
            properties.add(mqtt::property(mqtt::property::SUBSCRIPTION_IDENTIFIER,
                                          static_cast<int32_t>(id->second)));
        }
    }
    note_requested({filter});
    client.subscribe(filter, qos, nullptr, subscription_listener_, subscribe_options(filter, again),
                     properties);
}

void MqttController::forget(const std::string& topic) {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    topic_callbacks_.erase(topic);
    topic_qos_.erase(topic);
    topic_ids_.erase(topic);
    registered_count_ = topic_callbacks_.size();
    // Bind churn goes through ever new topics: what is gone must not stay behind here either.
    std::lock_guard<std::mutex> granted_lock(granted_mutex_);
    granted_.erase(topic);
    awaiting_answer_.erase(topic);
}

void MqttController::resubscribeAll(int qos) {
    if (!isConnected()) {
        print_line(std::cerr, "错误：未连接，无法重新订阅主题");
        return;
    }
    std::vector<std::pair<std::string, int>> filters;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const auto& entry : topic_callbacks_) {
            filters.emplace_back(entry.first, qos);
        }
    }
    send_subscriptions(filters);
}

void MqttController::renew_subscriptions(bool again) {
    std::vector<std::pair<std::string, int>> filters;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const auto& [filter, qos] : topic_qos_) {
            filters.emplace_back(filter, qos);
        }
    }
    // The delivery probe's topic first. A broker that drops a connection's subscriptions while
    // they are being made (a RabbitMQ node deleting, with a dead node's queue, the queue of the
    // same name that a reconnected gateway has just declared) mostly drops those made before
    // that moment; the probe's, made first, is then among them, and the probe notices. Not
    // always: a RabbitMQ 3.10 node was seen to drop a later one alone, which no probe of the
    // gateway's own topic can see (the renewal after a move to another broker is for that).
    if (probe_.active()) {
        std::stable_partition(filters.begin(), filters.end(),
                              [this](const auto& entry) { return probe_.isTopic(entry.first); });
    }
    send_subscriptions(filters, again);
}

void MqttController::send_subscriptions(const std::vector<std::pair<std::string, int>>& filters,
                                        bool again) {
    // One refused filter does not keep the others from being renewed; the registry stays as it
    // is either way, since the callbacks are still wanted. One the broker refuses leaves it
    // through the listener.
    const std::shared_ptr<mqtt::async_client> client = this->client();
    if (!client) {
        return;
    }
    for (const auto& [filter, qos] : filters) {
        try {
            print_line(std::cout, "正在重新订阅主题: ", filter);
            request_subscription(*client, filter, qos, again);
        } catch (const mqtt::exception& e) {
            print_line(std::cerr, "重新订阅错误: ", cut_for_log(e.what()));
        }
    }
}

bool MqttController::currentMessageRetained() {
    return t_delivering_retained;
}

std::optional<ResponseRoute> MqttController::currentResponseRoute() {
    if (t_delivering == nullptr) {
        return std::nullopt;
    }
    const mqtt::properties& properties = t_delivering->get_properties();
    if (!properties.contains(mqtt::property::RESPONSE_TOPIC)) {
        return std::nullopt;
    }
    ResponseRoute route;
    route.topic = mqtt::get<std::string>(properties, mqtt::property::RESPONSE_TOPIC);
    if (properties.contains(mqtt::property::CORRELATION_DATA)) {
        route.correlation_data =
            mqtt::get<std::string>(properties, mqtt::property::CORRELATION_DATA);
    }
    return route;
}

bool MqttController::isGranted(const std::string& filter) const {
    std::lock_guard<std::mutex> lock(granted_mutex_);
    return granted_.count(filter) != 0;
}

std::size_t MqttController::registeredCount() const {
    return registered_count_.load(std::memory_order_relaxed);
}

std::optional<MqttController::Clock::time_point> MqttController::callbackRunningSince() const {
    return callback_since_.get();
}

void MqttController::forget_refused_filter(const std::string& filter, const std::string& reason) {
    forget(filter);  // gone before the line is out, so that nothing that follows renews it
    print_line(std::cerr, "错误：代理拒绝了主题 ", quoted_for_log(filter), " 的订阅（", reason,
               "），已从订阅表中移除。");
}

void MqttController::SubscriptionListener::on_failure(const mqtt::token& tok) {
    // A SUBACK with the failure code for the filters of the request comes here, and so does a
    // request that got no answer because the connection went; the latter is renewed with the
    // others after the reconnection and is no refusal.
    const auto topics = tok.get_topics();
    if (!topics) {
        return;
    }
    {
        std::vector<std::string> answered;
        for (size_t k = 0; k < topics->size(); ++k) {
            answered.push_back((*topics)[k]);
        }
        controller_.note_answered(answered);
    }
    // MQTT 5: the SUBACK's reason code; 3.1.1: the library's return code is the SUBACK's.
    const int code = controller_.session_version_ == kMqttVersion5
                         ? static_cast<int>(tok.get_reason_code())
                         : tok.get_return_code();
    if (code < kSubackFailure ||
        (controller_.session_version_ != kMqttVersion5 && code != kSubackFailure)) {
        return;
    }
    const std::string reason = controller_.suback_reason(code);
    for (size_t k = 0; k < topics->size(); ++k) {
        controller_.forget_refused_filter((*topics)[k], reason);
    }
}

void MqttController::SubscriptionListener::on_success(const mqtt::token& tok) {
    // A request for several filters succeeds as a whole; each filter has its own answer.
    const auto topics = tok.get_topics();
    if (!topics) {
        return;
    }
    std::vector<std::string> answered;
    for (size_t k = 0; k < topics->size(); ++k) {
        answered.push_back((*topics)[k]);
    }
    controller_.note_answered(answered);
    if (topics->size() == 1) {
        bool granted = false;
        {
            // An answer that comes after the filter was removed again grants nothing.
            std::lock_guard<std::mutex> lock(controller_.callbacks_mutex_);
            if (controller_.topic_qos_.count((*topics)[0]) != 0) {
                std::lock_guard<std::mutex> granted_lock(controller_.granted_mutex_);
                controller_.granted_.insert((*topics)[0]);
                granted = true;
            }
        }
        if (granted && controller_.on_granted_cb_) {
            controller_.on_granted_cb_((*topics)[0]);
        }
        return;
    }
    const std::vector<mqtt::ReasonCode> codes = tok.get_subscribe_response().get_reason_codes();
    for (size_t k = 0; k < codes.size() && k < topics->size(); ++k) {
        if (static_cast<int>(codes[k]) >= kSubackFailure) {
            controller_.forget_refused_filter(
                (*topics)[k], controller_.suback_reason(static_cast<int>(codes[k])));
        }
    }
}

void MqttController::CallbackHandler::connected(const std::string& /*cause*/) {
    print_line(std::cout, "连接成功！");
    controller_.mark_connected();
    if (controller_.on_connect_success_cb_) {
        controller_.on_connect_success_cb_();
    }
}

void MqttController::CallbackHandler::connection_lost(const std::string& cause) {
    controller_.lose_connection(cause);
}

void MqttController::CallbackHandler::message_arrived(mqtt::const_message_ptr msg) {
    const Clock::time_point arrived = Clock::now();
    controller_.last_arrival_.set(arrived);
    const std::string& received_topic = msg->get_topic();
    const std::string& payload = msg->get_payload_str();  // no copy: it may be large
    if (!controller_.size_bound_.admits(received_topic, payload.size())) {
        if (controller_.session_version_ != kMqttVersion5 &&
            payload.size() > kRenewAfterDropAbove) {
            controller_.held_after_drop_ = payload.size();
        }
        return;  // never copied or parsed: one message of any size must not exhaust the board
    }
    struct Running {
        Running(MqttController& c, const mqtt::message& message, Clock::time_point since)
            : controller(c) {
            t_delivering_retained = message.is_retained();
            t_delivering = &message;
            controller.callback_since_.set(since);
        }
        ~Running() {
            controller.callback_since_.clear();
            t_delivering = nullptr;
            t_delivering_retained = false;
        }
        MqttController& controller;
    } running(controller_, *msg, arrived);
    // The subscriptions this copy came through, when the broker names them (MQTT 5).
    std::vector<std::uint32_t> through;
    const mqtt::properties& properties = msg->get_properties();
    for (std::size_t k = 0; k < properties.count(mqtt::property::SUBSCRIPTION_IDENTIFIER); ++k) {
        try {
            through.push_back(static_cast<std::uint32_t>(
                mqtt::get<int>(properties, mqtt::property::SUBSCRIPTION_IDENTIFIER, k)));
        } catch (const std::exception&) {
        }
    }
    std::lock_guard<std::mutex> lock(controller_.callbacks_mutex_);
    bool matched = false;
    for (const auto& [subscribed_topic, callback] : controller_.topic_callbacks_) {
        if (!topic_matches_sub(subscribed_topic, received_topic) || !callback) {
            continue;
        }
        if (!through.empty()) {
            const auto id = controller_.topic_ids_.find(subscribed_topic);
            if (id == controller_.topic_ids_.end() ||
                std::find(through.begin(), through.end(), id->second) == through.end()) {
                continue;  // another copy of this message is that filter's
            }
        }
        callback(received_topic, payload);
        matched = true;
    }
    if (!matched) {
        print_chatter(std::cout, "收到消息，但未匹配任何已注册的回调: ", received_topic);
    }
}

bool MqttController::topic_matches_sub(const std::string& sub, const std::string& topic) {
    auto sub_it = sub.begin();
    auto topic_it = topic.begin();
    while (sub_it != sub.end() && topic_it != topic.end()) {
        if (*sub_it == *topic_it) {
            ++sub_it;
            ++topic_it;
        } else if (*sub_it == '+') {
            // "+" swallows the rest of the current level, possibly nothing, but not the "/".
            ++sub_it;
            while (topic_it != topic.end() && *topic_it != '/') {
                ++topic_it;
            }
        } else if (*sub_it == '#') {
            return sub_it + 1 == sub.end();
        } else {
            return false;
        }
    }
    // "a/#" also covers "a", the topic made of the levels before it.
    if (topic_it == topic.end() && sub_it != sub.end() && *sub_it == '/' &&
        sub_it + 1 != sub.end() && *(sub_it + 1) == '#' && sub_it + 2 == sub.end()) {
        return true;
    }
    return sub_it == sub.end() && topic_it == topic.end();
}
