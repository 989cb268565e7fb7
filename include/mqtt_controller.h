#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker_address.h"
#include "broker_watch.h"
#include "delivery_probe.h"
#include "message_bound.h"
#include "protocol_version.h"
#include "reconnect_loop.h"
#include "steady_mark.h"
#include "takeover_rule.h"

// Where a request asks its answer to go (MQTT 5): its Response Topic and Correlation Data, as
// received (the topic unchecked, the data any bytes, possibly none).
struct ResponseRoute {
    std::string topic;
    std::string correlation_data;
};

// MQTT 5 properties of an outgoing message; on a 3.1.1 connection it goes without them.
struct PublishProperties {
    std::chrono::seconds expiry{0};                         // Message Expiry Interval; zero: none
    std::vector<std::pair<std::string, std::string>> user;  // User Properties, in this order
};

// The gateway's one connection to an MQTT broker, over the Paho asynchronous client: the
// connection, its servers and TLS, its own reconnection (ReconnectLoop, with the pace of
// TakeoverRule), the registry of topic filters with their callbacks and the dispatch of what
// arrives, the filters the broker granted, and the watch over a broker that stops answering
// (BrokerWatch). connect() and disconnect() block until the broker has answered or the patience
// ran out; publish(), subscribe() and unsubscribe() hand the request over without waiting.
//
// The lock order: a thread holding one of these takes only those further down the list. The
// library holds its own lock while it calls in (connected, connection_lost, the broker's
// DISCONNECT, message_arrived, the subscription answers), so its lock comes before every one of
// ours:
//   1. callbacks_mutex_  the registry; held while the message callbacks run.
//   2. state_mutex_      the connection of the moment and the takeover rule. Also taken under
//                        the reconnection loop's own lock (the pause before its next attempt),
//                        which is never taken under it.
//   3. granted_mutex_    under callbacks_mutex_ or state_mutex_, or alone.
//   4. client_mutex_     alone or under callbacks_mutex_ (a message callback publishes), held
//                        only to copy or swap the pointer: the client is made and destroyed
//                        outside it, since its destruction takes the library's lock.
// The locks of the watch, of the drop counts, of the version policy, of MqttTopicsHandler's
// queue and of the output lines guard their own state and call nothing of the controller's
// while held.
// Never call the library while holding one of ours: a thread of the library's that calls in
// holds the library's lock and waits for ours. The one exception is a message callback, which
// publishes under callbacks_mutex_ on the library's own thread, whose lock it holds already.
// Hence a message callback must not subscribe or unsubscribe (it would take callbacks_mutex_
// again); MqttTopicsHandler hands such changes to a worker thread.
class MqttController {
  public:
    using MessageCallback =
        std::function<void(const std::string& topic, const std::string& payload)>;
    using ConnectionSuccessCallback = std::function<void()>;
    using ConnectionLostCallback = std::function<void(const std::string& cause)>;
    using Clock = std::chrono::steady_clock;

    MqttController(const std::string& broker_address, const std::string& client_id);
    ~MqttController();

    MqttController(const MqttController&) = delete;
    MqttController& operator=(const MqttController&) = delete;

    // How many outgoing messages the library holds before publish() is refused. Answers are
    // published from the message callback, faster than the network takes them in a burst; the
    // library's default of 100 dropped answers to a few hundred back-to-back requests.
    static constexpr int kMaxBufferedMessages = 20000;

    // The keep-alive the broker is told: it drops a gateway silent for 1.5 times as long.
    static constexpr std::chrono::seconds kKeepAlive{60};
    // The broker is asked a question (an UNSUBSCRIBE of a filter never subscribed, which it
    // must answer and which changes nothing) this often while connected, and given this long to
    // answer (BrokerWatch; each interval drawn between 0.75 and 1.25 times it): a broker that
    // stopped answering is noticed within 45 s, where the library's own ping would take up to
    // 2.5 times the keep-alive.
    static constexpr std::chrono::seconds kProbeInterval = BrokerWatch::kProbeInterval;
    static constexpr std::chrono::seconds kProbePatience = BrokerWatch::kProbePatience;
    static_assert(kProbeInterval * 5 / 4 + kProbePatience < kKeepAlive);
    // The run of short connections that most likely means a takeover (TakeoverRule).
    static constexpr std::chrono::seconds kShortConnection = TakeoverRule::kShortConnection;
    static constexpr unsigned kShortConnectionsForTakeover =
        TakeoverRule::kShortConnectionsForTakeover;
    static constexpr std::chrono::seconds kTakeoverStep = TakeoverRule::kTakeoverStep;
    // A line about dropped messages (refused by the library, or too large) at most this often.
    static constexpr std::chrono::seconds kDropReportInterval = BrokerWatch::kDropReportInterval;

    // How long disconnect() waits for the library before it gives up on an orderly close.
    static constexpr std::chrono::seconds kDisconnectPatience{3};
    // How long disconnect() first waits for the broker to acknowledge a message in flight (the
    // offline status): the library's own close would wait for its next housekeeping pass, up to
    // 3 s later, instead.
    static constexpr std::chrono::milliseconds kInFlightPatience{500};

    // Servers to try in order, at the first connection and at every reconnection; without a
    // list only the address given to the constructor ("scheme://host:port") is used. Set before
    // connect().
    void setServers(const std::vector<BrokerAddress>& servers);
    // Connect with TLS, verifying the broker's certificate and host name. Set before connect().
    void setTls(const TlsFiles& files);
    // How long one attempt waits for the broker's answer before the next server is tried (the
    // library's default is 30 s). Set before connect().
    void setConnectTimeout(std::chrono::seconds timeout);
    // Messages larger than this are dropped with a line, before anything copies or parses them;
    // 0 takes every size. Set before connect().
    void setMaxMessageBytes(std::size_t bytes);
    // Which MQTT version the connections speak (automatic unless set): with automatic, 5, and
    // 3.1.1 from the first refusal on with a broker that does not speak 5. Set before connect().
    void setProtocolVersion(MqttVersionChoice choice);
    // The version of the connection of the moment, or of the last one (0: none yet).
    int sessionVersion() const;
    // The broker probe's pace (kProbeInterval, kProbePatience unless set). Set before connect().
    void setProbeTiming(std::chrono::seconds interval, std::chrono::seconds patience);

    // Blocks until the attempt has ended. True once connected (isConnected() is then true).
    // With automatic_reconnect, a lost connection is retried, with growing spread-out pauses,
    // until it is back, and each failed attempt is reported with its reason. The attempt gives up
    // quietly (false, no line) as soon as `cancelled` returns true.
    bool connect(const std::string& username, const std::string& password, bool automatic_reconnect,
                 const std::function<bool()>& cancelled = {});
    // Ends the reconnections for good (until the next connect), lets the broker acknowledge
    // what is still in flight (briefly), then closes the connection; waits at most
    // kDisconnectPatience, whatever the broker does.
    void disconnect();
    // Another start-up attempt after connect() failed, on a fresh client, printing nothing (the
    // caller waits for the broker and says so itself). True once connected.
    bool connectQuietly(const std::function<bool()>& cancelled);

    bool isConnected() const;

    // Another broker connection on other servers, TLS files or login (a reload of the
    // settings): the reconnections pause while these change, then the connection of the moment
    // is closed and made again on them by the reconnection's own thread, the subscriptions, the
    // callbacks and the counters kept (no loss is counted; one line says it). Only after
    // connect().
    void reconnectWith(const std::vector<BrokerAddress>& servers,
                       const std::optional<TlsFiles>& tls, const std::string& username,
                       const std::string& password);

    // The retained message (QoS 1) the broker publishes when the connection ends without a
    // disconnect; applied by the next connect().
    void setLastWill(const std::string& topic, const std::string& payload);

    void setOnConnectSuccessCallback(ConnectionSuccessCallback cb);
    void setOnConnectionLostCallback(ConnectionLostCallback cb);
    // Called after a lost connection is back and the registry's subscriptions have been asked
    // for again; on the reconnection's own thread, never the library's, so it may publish.
    // Set before connect().
    void setOnConnectedAgainCallback(ConnectionSuccessCallback cb);
    // Called with the filter each time the broker grants a subscription of one filter, on the
    // library's thread, holding none of the controller's locks: it must be brief and must not
    // call the library (waking a thread that waits is what it is for). Set before connect().
    void setOnGrantedCallback(std::function<void(const std::string& filter)> cb);

    // Hands one message to the library; does not wait for its delivery.
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    // The same with MQTT 5 properties, sent only when the connection speaks MQTT 5.
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                 const PublishProperties& properties);
    // An answer to a request's Response Topic: QoS 0, not retained, with the request's
    // Correlation Data (none when it is empty). Only an MQTT 5 connection receives a request
    // with a Response Topic.
    void publishResponse(const std::string& topic, const std::string& payload,
                         const std::string& correlation_data);
    // The same with User Properties besides the Correlation Data.
    void publishResponse(const std::string& topic, const std::string& payload,
                         const std::string& correlation_data, const PublishProperties& properties);

    // The Maximum Packet Size of the broker's CONNACK on the connection of the moment (MQTT 5);
    // 0 when it gave none. Every publish beyond it is dropped with a line instead of sent: the
    // broker would end the connection for it.
    std::uint32_t brokerMaximumPacket() const;

    // Change the registry at once and ask the broker when connected; neither waits for the
    // broker's answer. While disconnected the registry alone changes, and every connection asks
    // the broker for what it holds. They take the registry lock, so a message callback must not
    // call them on its own thread.
    void subscribe(const std::string& topic, int qos, MessageCallback callback);
    void subscribe(const std::vector<std::string>& topics, int qos,
                   const MessageCallback& callback);
    void unsubscribe(const std::string& topic);

    // Proves with every probe that the broker still delivers to the gateway: subscribes `topic`
    // (QoS 0) and publishes a small message on it (QoS 0, not retained) with each question. A
    // broker that answers but does not bring the message back, nor anything else, within the
    // probe's patience gets the subscriptions renewed, and the connection made again if that
    // did not help (BrokerWatch's renew and reconnect). Call once connected.
    void startDeliveryProbe(const std::string& topic);

    // Asks the broker again for every registered filter, with `qos`. Every connection does this
    // by itself (with each filter's own QoS); a clean session starts without the earlier
    // subscriptions.
    void resubscribeAll(int qos);

    // While a message callback runs: whether the broker delivered the message from its
    // retained store rather than live. False on any other thread.
    static bool currentMessageRetained();
    // While a message callback runs: the message's Response Topic and Correlation Data, if it
    // names a Response Topic. Empty on any other thread.
    static std::optional<ResponseRoute> currentResponseRoute();

    // Whether the broker has granted the subscription of `filter` on the connection of the moment.
    bool isGranted(const std::string& filter) const;
    // How many filters the registry holds.
    std::size_t registeredCount() const;

    // When the housekeeping thread last passed the top of its loop (about once a second), or
    // empty when it does not run: its liveness.
    std::optional<Clock::time_point> watchQuietSince() const;

    // Since when a message callback has been running, if one is (the callback path's liveness).
    std::optional<Clock::time_point> callbackRunningSince() const;

  private:
    friend struct TopicFilterProbe;  // lets the tests drive the filter walk directly

    class CallbackHandler : public virtual mqtt::callback {
      public:
        explicit CallbackHandler(MqttController& controller) : controller_(controller) {}
        ~CallbackHandler() override = default;

        void connected(const std::string& cause) override;
        void connection_lost(const std::string& cause) override;
        void message_arrived(mqtt::const_message_ptr msg) override;

      private:
        MqttController& controller_;
    };

    // Hears the broker's answers to subscription requests. A filter the broker refuses leaves
    // the registry, so that a reconnection does not ask for it again.
    class SubscriptionListener : public virtual mqtt::iaction_listener {
      public:
        explicit SubscriptionListener(MqttController& controller) : controller_(controller) {}

        void on_failure(const mqtt::token& tok) override;
        void on_success(const mqtt::token& tok) override;

      private:
        MqttController& controller_;
    };

    static bool topic_matches_sub(const std::string& sub, const std::string& topic);

    // Keeps the broker's Maximum Packet Size from the CONNACK of a connection just made.
    void note_broker_maximum(const mqtt::token& token, int version);
    // Whether a PUBLISH of these sizes fits the broker's Maximum Packet Size; one that does not
    // is counted and said in a line now and then. `response`: an answer on a Response Topic.
    bool fits_broker(const std::string& topic, std::size_t payload_bytes, int qos,
                     std::size_t properties_bytes, bool response = false);

    // Hands a message to the library; a full queue is reported one line now and then.
    void send(mqtt::async_client& client, const mqtt::message_ptr& message);

    // A client for connections of `version`.
    std::shared_ptr<mqtt::async_client> make_client(int version);
    // The client of the moment; empty while a reconnection replaces it. Callers keep the copy
    // for one call only.
    std::shared_ptr<mqtt::async_client> client() const;
    // Before each reconnection attempt: the old client goes first, which lets the library's
    // threads end, and the new one starts them afresh. Only fresh threads look at a new
    // connection at once; afterwards they poll their sockets a second at a time, and every
    // reconnection would wait that second.
    void replace_client(int version);
    int client_version() const;  // what the client of the moment was made for
    // Lets the client of the moment go, once no caller holds it any more.
    void release_client();

    void forget_refused_filter(const std::string& filter, const std::string& reason);
    // Gives a newly registered filter its subscription identifier (under callbacks_mutex_):
    // `shared`, or a new one stored there when it is 0.
    void identify(const std::string& filter, std::uint32_t& shared);
    // One SUBSCRIBE of `filter`, noted as awaiting its answer; with its identifier on MQTT 5.
    void request_subscription(mqtt::async_client& client, const std::string& filter, int qos,
                              bool again = false);
    // Whether the CONNACK of `token` lets the gateway use subscription identifiers.
    static bool identifiers_available(const mqtt::token& token);
    void forget(const std::string& topic);
    // Asks the broker for every registered filter, with its QoS (after each connection).
    // `again`: the connection has them already, as far as the gateway knows; on MQTT 5 the
    // broker then sends no retained message for a subscription it still holds.
    void renew_subscriptions(bool again = false);
    void send_subscriptions(const std::vector<std::pair<std::string, int>>& filters,
                            bool again = false);
    // The options of every connection attempt to a server, the first one and the reconnections.
    mqtt::connect_options build_options(const std::string& server_uri, int version);
    // The library's text for a failed attempt, with its meaning in words when that is known,
    // and on MQTT 5 the CONNACK's reason code.
    // `port_answers`: a TCP probe of the port made already, if any.
    std::string failure_text(const mqtt::exception& e, const BrokerAddress& server, int version,
                             std::optional<bool> port_answers = std::nullopt);
    // The options of a subscription on the connection of the moment.
    mqtt::subscribe_options subscribe_options(const std::string& filter, bool again = false) const;
    // A SUBACK's refusal code as the lines give it.
    std::string suback_reason(int code) const;
    enum class Attempt { connected, failed, cancelled };
    // One pass over the servers in order; `failures` collects why each one failed.
    Attempt try_servers(const std::function<bool()>& cancelled, std::string& failures);
    // How far a fallback to 3.1.1 holds, for its line: that broker alone, for a while.
    static std::string fallback_scope();
    bool reconnect_once(const std::function<bool()>& cancelled);
    std::chrono::milliseconds next_reconnect_delay(unsigned failed_attempts);
    // A refusal that asks the gateway to come back later (an overloaded broker), or 0.
    static int overload_refusal(const mqtt::exception& e, int version);
    // Draws the pause before the next attempt at an overloaded broker and keeps it for
    // next_reconnect_delay; returns it, for its line.
    std::chrono::milliseconds wait_for_busy_broker();

    // The connection is up (false: it was lost already, before this could be said).
    bool mark_connected();
    // Reports a loss once per connection, and starts the reconnections. `reason_code`: that of
    // the broker's DISCONNECT (MQTT 5), -1 when there is none. `dropped_by_us`: the gateway ended
    // it itself (frozen, deaf, a subscription never answered), which says nothing about a second
    // client with the same identifier.
    void lose_connection(std::string cause, int reason_code = -1, bool dropped_by_us = false);

    // The broker watch's question (an UNSUBSCRIBE of a filter never subscribed), and its end of
    // a connection to a frozen broker.
    std::optional<BrokerWatch::Question> ask_broker();
    void drop_frozen_connection(const std::string& cause);
    // Carries out what the watch decided, on the watch's thread: the question after an ask.
    std::optional<BrokerWatch::Question> act_on(const BrokerWatch::Decision& decision);
    // The subscription requests out on this connection and not yet answered: noted before each
    // request goes out, taken out by its answer.
    void note_requested(const std::vector<std::string>& filters);
    void note_answered(const std::vector<std::string>& filters);
    // A request unanswered for longer than the connect time-out (no SUBACK, or none that
    // matches it): the cause of the drop, else nothing.
    std::optional<std::string> unanswered_subscription(Clock::time_point now);

    std::shared_ptr<mqtt::async_client> client_;
    CallbackHandler callback_handler_;
    std::atomic<bool> is_connected_{false};
    // reconnectWith() closes the connection itself: that end is no loss (not counted, said at
    // info priority, no lost-connection callback).
    std::atomic<bool> replacing_connection_{false};
    std::unordered_map<std::string, MessageCallback> topic_callbacks_;
    std::mutex callbacks_mutex_;
    ConnectionSuccessCallback on_connect_success_cb_;
    ConnectionLostCallback on_connection_lost_cb_;
    std::unordered_map<std::string, int> topic_qos_;  // the QoS of each registered filter
    // Each registered filter's subscription identifier, and the last one given (MQTT 5).
    std::unordered_map<std::string, std::uint32_t> topic_ids_;
    std::uint32_t next_subscription_id_ = 0;
    std::atomic<bool> subscription_ids_{false};     // the connection of the moment uses them
    std::atomic<std::size_t> registered_count_{0};  // read without the registry lock
    ConnectionSuccessCallback on_connected_again_cb_;
    std::function<void(const std::string& filter)> on_granted_cb_;
    SubscriptionListener subscription_listener_{*this};
    mqtt::const_message_ptr last_will_;

    const std::string server_uri_;
    const std::optional<BrokerAddress> server_address_;  // server_uri_'s parts, when it has them
    const std::string client_id_;
    mutable std::mutex client_mutex_;  // guards client_ while it may be replaced
    int client_version_ = 0;           // under client_mutex_
    ProtocolVersionPolicy versions_;
    std::atomic<int> session_version_{0};
    std::string username_;
    std::string password_;  // kept for the reconnections; never printed
    std::atomic<bool> automatic_reconnect_{false};
    std::vector<BrokerAddress> servers_;
    std::optional<TlsFiles> tls_;
    std::chrono::seconds connect_timeout_{30};

    // The state of the connection of the moment: whether its loss was reported, when it was
    // made, and the run of short connections behind it.
    mutable std::mutex state_mutex_;
    bool loss_reported_ = true;
    Clock::time_point connected_at_{};
    std::string connected_server_;  // the URI of the latest connection's broker
    TakeoverRule takeover_;
    // The evidence of a takeover: the failed reconnection attempts since the last loss, and
    // whether the connection of the moment came only after some (the broker was away).
    unsigned failed_since_loss_ = 0;
    bool made_after_failures_ = false;
    int busy_refusal_ = 0;  // the latest attempt's refusal of an overloaded broker, if any
    std::optional<std::chrono::milliseconds> busy_pause_;  // the pause drawn for it

    SteadyMark callback_since_;  // none: no message callback running

    mutable std::mutex granted_mutex_;
    std::unordered_set<std::string> granted_;  // granted on the connection of the moment
    std::unordered_map<std::string, Clock::time_point> awaiting_answer_;  // and when asked

    MessageSizeBound size_bound_;
    // The size of a message dropped for its size that the library read whole (3.1.1: no
    // Maximum Packet Size), when it is large enough for the library's read buffer, which keeps
    // the size of the largest message read for the client's life, to matter; 0: none. The
    // watch's next pass then renews the connection on a new client, which gives it back.
    static constexpr std::size_t kRenewAfterDropAbove = 1 << 20;
    std::atomic<std::size_t> held_after_drop_{0};
    std::atomic<std::uint32_t> broker_maximum_packet_{0};  // of the connection of the moment
    DropCount oversize_publishes_{kDropReportInterval};
    SteadyMark last_arrival_;  // when the broker last delivered a message

    // The delivery probe (its topic set once, before the watch asks).
    DeliveryProbe probe_;
    std::chrono::seconds probe_patience_{kProbePatience};  // for the lines
    // The broker of the connection of the moment, for the probe's rules.
    std::string connected_server() const;
    // A message on the probe's topic, on the library's thread.
    void probe_heard(const std::string& payload);
    // The probe missed on the broker of the moment, where it never once came back: left off
    // there (true), with its line the first time.
    bool probe_refused_here();

    BrokerWatch watch_{[this](const BrokerWatch::Decision& decision) { return act_on(decision); },
                       last_arrival_, size_bound_};

    ReconnectLoop reconnect_{
        [this](const std::function<bool()>& cancelled) { return reconnect_once(cancelled); },
        [this](unsigned failed_attempts) { return next_reconnect_delay(failed_attempts); }};
};
