#pragma once

// What the gateway wants subscribed, connected or not: each topic filter with its callback, its
// QoS and its subscription identifier (MQTT 5), which filters the broker granted on the
// connection of the moment, and which requests are still unanswered. A filter registered while
// disconnected is asked for at the next connection; one removed while disconnected is gone from
// the next session. No library calls and no clock: the MQTT controller asks the broker and
// says what came back.
//
// The lock order: the registry's lock comes before the lock of the grants; it is held while
// the message callbacks run, so a callback must not change the registry.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class SubscriptionRegistry {
  public:
    using Clock = std::chrono::steady_clock;
    using MessageCallback =
        std::function<void(const std::string& topic, const std::string& payload)>;

    // Whether a message on `topic` matches the filter `sub`: character by character, "+" for
    // the rest of one level, "#" for the rest ("a/#" also covers "a").
    static bool matches(const std::string& sub, const std::string& topic);

    // Registers one filter with an identifier of its own (kept while it stays registered).
    void add(const std::string& filter, int qos, MessageCallback callback);
    // Registers several filters with one callback and one identifier between them (one
    // SUBSCRIBE carries one); returns that identifier.
    std::uint32_t addShared(const std::vector<std::string>& filters, int qos,
                            const MessageCallback& callback);
    // Takes a filter out, with its grant and its awaited answer.
    void remove(const std::string& filter);

    // The filter's identifier, if it is registered.
    std::optional<std::uint32_t> identifier(const std::string& filter) const;
    // Every registered filter with its QoS.
    std::vector<std::pair<std::string, int>> filters() const;
    std::size_t size() const { return count_.load(std::memory_order_relaxed); }

    // Hands a message to the callback of every filter it matches, under the registry's lock.
    // `through`: the identifiers of the subscriptions the copy came through, when the broker
    // names them (MQTT 5); a filter whose identifier is not among them has its own copy. False
    // when no filter took it.
    bool dispatch(const std::string& topic, const std::string& payload,
                  const std::vector<std::uint32_t>& through) const;

    // The broker granted `filter`: true when it is still registered (an answer that comes
    // after the filter was removed again grants nothing).
    bool grant(const std::string& filter);
    bool isGranted(const std::string& filter) const;
    // A new session: no grant and no awaited answer holds any more.
    void connectionEnded();

    // The subscription requests out on this connection and not yet answered: noted before each
    // request goes out (the first request's time counts), taken out by its answer.
    void requested(const std::vector<std::string>& filters, Clock::time_point now);
    void answered(const std::vector<std::string>& filters);
    // A request unanswered for `patience` at `now`, unless the broker delivered something since
    // it went out (`last_arrival`: under a flood mosquitto drops the answers to subscriptions
    // along with the messages it cannot deliver). Found once: the awaited answers are then
    // forgotten.
    std::optional<std::string> unanswered(Clock::time_point now, std::chrono::seconds patience,
                                          std::optional<Clock::time_point> last_arrival);

  private:
    struct Entry {
        MessageCallback callback;
        int qos = 0;
        std::uint32_t id = 0;
    };
    std::uint32_t draw_identifier();  // under mutex_

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint32_t last_id_ = 0;
    std::atomic<std::size_t> count_{0};  // read without the lock (from a message callback too)

    mutable std::mutex granted_mutex_;
    std::unordered_set<std::string> granted_;
    std::unordered_map<std::string, Clock::time_point> awaiting_;
};
