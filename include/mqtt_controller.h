#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker_address.h"
#include "broker_limits.h"
#include "broker_watch.h"
#include "connection_ledger.h"
#include "delivery_probe.h"
#include "library_client.h"
#include "message_bound.h"
#include "protocol_version.h"
#include "publish_terms.h"
#include "reconnect_loop.h"
#include "stall_check.h"
#include "steady_mark.h"
#include "subscription_registry.h"
#include "subscription_requests.h"
#include "takeover_rule.h"

// The MQTT library's types stay in the controller's source: its users include this header
// without the library's.
namespace mqtt {
class async_client;
class message;
class token;
}  // namespace mqtt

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
// ours: the registry's (SubscriptionRegistry; held while the message callbacks run), the
// ledger's (ConnectionLedger; also taken under the reconnection loop's own lock), the grants'
// (under the registry's or alone), and LibraryClient's (held only to copy or swap the pointer:
// the client is made and destroyed outside it, since its destruction takes the library's lock).
// The other locks guard their own state and call nothing of the controller's while held.
// Never call the library while holding one of ours, except from a message callback, which
// publishes under the registry's lock on the library's own thread, whose lock it holds already.
// Hence a message callback must not subscribe or unsubscribe; MqttTopicsHandler hands such
// changes to a worker thread.
class MqttController {
  public:
    using MessageCallback = SubscriptionRegistry::MessageCallback;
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
    void setServers(const std::vector<BrokerAddress>& servers) { servers_ = servers; }
    // Connect with TLS, verifying the broker's certificate and host name. Set before connect().
    void setTls(const TlsFiles& files) { tls_ = files; }
    // How long one attempt waits for the broker's answer before the next server is tried (the
    // library's default is 30 s). Set before connect().
    void setConnectTimeout(std::chrono::seconds timeout) { connect_timeout_ = timeout; }
    // Messages larger than this are dropped with a line, before anything copies or parses them;
    // 0 takes every size. Set before connect().
    void setMaxMessageBytes(std::size_t bytes) { size_bound_.setMaxBytes(bytes); }
    // Which MQTT version the connections speak (automatic unless set): with automatic, 5, and
    // 3.1.1 from the first refusal on with a broker that does not speak 5. Set before connect().
    void setProtocolVersion(MqttVersionChoice choice) { versions_.setChoice(choice); }
    // The version of the connection of the moment, or of the last one (0: none yet).
    int sessionVersion() const { return session_version_; }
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

    bool isConnected() const { return ledger_.isConnected(); }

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

    void setOnConnectSuccessCallback(ConnectionSuccessCallback cb) {
        on_connect_success_cb_ = std::move(cb);
    }
    void setOnConnectionLostCallback(ConnectionLostCallback cb) {
        on_connection_lost_cb_ = std::move(cb);
    }
    // Called after a lost connection is back and the registry's subscriptions have been asked
    // for again; on the reconnection's own thread, never the library's, so it may publish.
    // Set before connect().
    void setOnConnectedAgainCallback(ConnectionSuccessCallback cb) {
        on_connected_again_cb_ = std::move(cb);
    }
    // Called with the filter each time the broker grants a subscription of one filter, on the
    // library's thread, holding none of the controller's locks: it must be brief and must not
    // call the library (waking a thread that waits is what it is for). Set before connect().
    void setOnGrantedCallback(std::function<void(const std::string& filter)> cb) {
        requests_.setOnGranted(std::move(cb));
    }

    // Hands one message to the library; does not wait for its delivery.
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained) {
        publish(topic, payload, qos, retained, PublishProperties{});
    }
    // The same with MQTT 5 properties, sent only when the connection speaks MQTT 5.
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                 const PublishProperties& properties);
    // An answer to a request's Response Topic: QoS 0, not retained, with the request's
    // Correlation Data (none when it is empty). Only an MQTT 5 connection receives a request
    // with a Response Topic.
    void publishResponse(const std::string& topic, const std::string& payload,
                         const std::string& correlation_data) {
        publishResponse(topic, payload, correlation_data, PublishProperties{});
    }
    // The same with User Properties besides the Correlation Data.
    void publishResponse(const std::string& topic, const std::string& payload,
                         const std::string& correlation_data, const PublishProperties& properties);

    // The Maximum Packet Size of the broker's CONNACK on the connection of the moment (MQTT 5);
    // 0 when it gave none. Every publish beyond it is dropped with a line instead of sent: the
    // broker would end the connection for it.
    std::uint32_t brokerMaximumPacket() const { return limits_.maximum(); }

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
    bool isGranted(const std::string& filter) const { return registry_.isGranted(filter); }
    // How many filters the registry holds.
    std::size_t registeredCount() const { return registry_.size(); }

    // When the housekeeping thread last passed the top of its loop (about once a second), or
    // empty when it does not run: its liveness.
    std::optional<Clock::time_point> watchQuietSince() const { return watch_.quietSince(); }

    // Since when a message callback has been running, if one is (the callback path's liveness).
    std::optional<Clock::time_point> callbackRunningSince() const { return callback_since_.get(); }

  private:
    struct LibraryHooks;  // the library's callbacks and listeners, in the source

    void send(mqtt::async_client& client, const std::shared_ptr<mqtt::message>& message);
    // Whether a PUBLISH fits the broker's Maximum Packet Size; one that does not is counted and
    // said in a line now and then. `response`: an answer on a Response Topic.
    bool fits_broker(const std::string& topic, std::size_t payload_bytes, int qos,
                     std::size_t properties_bytes, bool response = false);
    // Asks the broker for every registered filter, with its QoS (after each connection).
    // `again`: the connection has them already, as far as the gateway knows.
    void renew_subscriptions(bool again = false);
    // The client of the moment while connected, else none.
    std::shared_ptr<mqtt::async_client> connected_client() const;
    void note_connack(const mqtt::token& token, int version);
    enum class Attempt { connected, failed, cancelled };
    // One pass over the servers in order; `failures` collects why each one failed.
    Attempt try_servers(const std::function<bool()>& cancelled, std::string& failures);
    bool reconnect_once(const std::function<bool()>& cancelled);
    std::chrono::milliseconds next_reconnect_delay(unsigned failed_attempts);
    // Draws the pause before the next attempt at an overloaded broker; returns it, for its line.
    std::chrono::milliseconds wait_for_busy_broker();
    bool mark_connected();  // false: the connection was lost before this could be said
    // Reports a loss once per connection, and starts the reconnections (ConnectionLedger::lose).
    void lose_connection(std::string cause, int reason_code = -1, bool dropped_by_us = false);
    // Whether the port of the latest connection's broker takes a connection right now.
    bool broker_listening() const;
    // Whether the watch's question, out since `since`, is stalled on its own connection while
    // the broker answers a fresh one (on the watch's thread).
    bool stalled(Clock::time_point since, Clock::time_point now);
    // The watch's question (an UNSUBSCRIBE of a filter never subscribed), with the probe.
    std::optional<BrokerWatch::Question> ask_broker();
    void drop_frozen_connection(const std::string& cause);
    // Carries out what the watch decided, on the watch's thread: the question after an ask.
    std::optional<BrokerWatch::Question> act_on(const BrokerWatch::Decision& decision);
    // The probe missed on the broker of the moment, where it never once came back: left off
    // there (true), with its line the first time.
    bool probe_refused_here();

    std::unique_ptr<LibraryHooks> hooks_;
    LibraryClient client_;  // the client of the moment, replaced before each attempt
    // reconnectWith() closes the connection itself: that end is no loss (not counted, said at
    // info priority, no lost-connection callback).
    std::atomic<bool> replacing_connection_{false};
    SubscriptionRegistry registry_;
    ConnectionSuccessCallback on_connect_success_cb_;
    ConnectionLostCallback on_connection_lost_cb_;
    ConnectionSuccessCallback on_connected_again_cb_;
    std::shared_ptr<const mqtt::message> last_will_;

    const std::string server_uri_;
    const std::optional<BrokerAddress> server_address_;  // server_uri_'s parts, when it has them
    const std::string client_id_;
    ProtocolVersionPolicy versions_;
    std::atomic<int> session_version_{0};
    std::string username_;
    std::string password_;  // kept for the reconnections; never printed
    std::atomic<bool> automatic_reconnect_{false};
    std::vector<BrokerAddress> servers_;
    std::optional<TlsFiles> tls_;
    std::chrono::seconds connect_timeout_{30};

    ConnectionLedger ledger_;
    SteadyMark callback_since_;  // none: no message callback running
    MessageSizeBound size_bound_;
    BrokerLimits limits_;
    SteadyMark last_arrival_;  // when the broker last delivered a message
    DeliveryProbe probe_;      // its topic set once, before the watch asks
    SubscriptionRequests requests_{registry_, probe_};
    std::chrono::seconds probe_patience_{kProbePatience};  // for the lines
    SteadyMark question_since_;  // the watch's question out since, unanswered
    StallCheck stall_check_;     // on the watch's thread only

    BrokerWatch watch_{[this](const BrokerWatch::Decision& decision) { return act_on(decision); },
                       last_arrival_, size_bound_};
    ReconnectLoop reconnect_{
        [this](const std::function<bool()>& cancelled) { return reconnect_once(cancelled); },
        [this](unsigned failed_attempts) { return next_reconnect_delay(failed_attempts); },
        [this] { return broker_listening(); }};
};
