#pragma once

// The delivery probe's own state, in one place: with each question of the broker watch the
// gateway publishes a small message on a topic it subscribes itself ({"probe":<number>,
// "from":"<instance>"}, QoS 0, not retained), and a broker that answers but does not bring it
// back has stopped delivering. The instance token, drawn per process, tells the gateway's own
// messages from those of a second gateway that uses the same device identifier (and so the same
// probe topic): both then hear each other, and each says so once. A broker whose rules refuse
// the probe (it never once came back on that broker) gets it left off instead of reconnections.
// No library, no clock: the MQTT controller publishes and subscribes, and says the lines.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class DeliveryProbe {
  public:
    // What came back on the probe's topic.
    enum class Heard {
        own,       // one of this gateway's messages
        twin,      // a probe of another gateway's on the same topic
        not_probe  // anything else
    };

    // How many questions in a row with no message back on a broker, none ever having come back
    // there, before the probe is taken for refused by that broker's rules and left off there.
    static constexpr unsigned kMissesForRefusal = 2;

    // `instance`: this process's token (any text without a quote or backslash).
    explicit DeliveryProbe(std::string instance);

    // Probing on `topic` from now on; false when it was started already (once per gateway).
    bool start(const std::string& topic);
    bool active() const { return active_.load(std::memory_order_acquire); }
    // The probe's topic; empty until start().
    const std::string& topic() const { return topic_; }
    bool isTopic(const std::string& filter) const { return active() && filter == topic_; }

    // The next message for a question on the connection to `broker`: its number and payload;
    // number 0 when the probe is left off on that broker.
    struct Message {
        std::uint64_t number = 0;
        std::string payload;
    };
    Message next(const std::string& broker);
    // Whether message `number` (or a later one) has come back.
    bool back(std::uint64_t number) const { return back_.load() >= number; }
    // A message on the probe's topic; any thread.
    Heard arrived(std::string_view payload);

    // A question's message did not come back on `broker`. True when the probe is now left off
    // there (it never once came back): the moment to say so, once.
    bool missed(const std::string& broker);
    // The broker on which the latest message came back (none left off there any more).
    void cameBack(const std::string& broker);
    bool leftOff(const std::string& broker) const;

    // True the first time a twin is heard: the moment to say so, once.
    bool firstTwin();

    // What to say of a message on the probe's topic, on the connection to `broker`: its own
    // message marks the probe back there; a second gateway's gets the twin line, once.
    std::optional<std::string> heard(std::string_view payload, const std::string& broker);
    // A question's message missed on `broker`: whether the probe is left off there (then no
    // renewal nor reconnection helps), with the line in `line` the first time.
    bool refusedOn(const std::string& broker, std::string& line);

    // The payload of message `number` of instance `instance`.
    static std::string payload(std::uint64_t number, std::string_view instance);

  private:
    const std::string instance_;
    std::string topic_;  // set once, before active_
    std::atomic<bool> active_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> back_{0};
    std::atomic<bool> twin_said_{false};

    mutable std::mutex mutex_;
    std::set<std::string> delivered_on_;  // brokers the probe came back on at least once
    std::set<std::string> left_off_;
    std::string misses_broker_;
    unsigned misses_ = 0;
};

// This process's token for its probe's messages, drawn at random.
std::string draw_probe_token();

// The probe's lines. A second gateway's probe heard on `topic`:
std::string probe_twin_line(const std::string& topic);
// The probe never once back on `broker`, and left off there:
std::string probe_refused_line(const std::string& broker, const std::string& topic);
// The probe missing `seconds` after the broker's answer, the subscriptions renewed:
std::string probe_renew_line(long long seconds);
// Still missing after the renewal, the connection made again:
std::string probe_reconnect_line();
