#pragma once

// The watch over a broker that stops answering, and the lines about what was dropped, on a
// thread of its own. Every so often the broker is asked a question that it must answer; a broker
// that neither answers in time nor delivers anything meanwhile is frozen (no FIN, no RST,
// nothing), and the watch says so, so that the connection is dropped and made again. The
// library's own keep-alive ping would take up to 2.5 times the keep-alive to notice.
//
// The rules live in decide(), which takes the time and returns what to do (ask, renew, reconnect,
// drop, with the cause) and the pause before the next pass; the owner acts on it (the library
// calls and the words are the MQTT controller's) and hands a question it asked back through
// asked(). The thread only calls pass(), which does the two; a test calls them itself, with its
// own times and questions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "message_bound.h"
#include "named_thread.h"
#include "steady_mark.h"

class BrokerWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // The broker is asked this often while connected, and given this long to answer.
    static constexpr std::chrono::seconds kProbeInterval{20};
    static constexpr std::chrono::seconds kProbePatience{20};
    // The pause between passes, and while an answer is awaited.
    static constexpr std::chrono::milliseconds kPass{1000};
    static constexpr std::chrono::milliseconds kAnswerPoll{50};
    // After the subscriptions were renewed for a message that did not come back, the next
    // question goes out this soon.
    static constexpr std::chrono::seconds kAfterRenewal{2};
    // Once the broker has answered, the gateway's own message has this long to come back: a
    // broker that answers at once and delivers nothing has lost the subscriptions, and waiting
    // out the whole patience would leave the gateway deaf that much longer.
    static constexpr std::chrono::seconds kDeliveryGrace{5};
    // After each connection the first question goes out this soon (drawn like the interval,
    // and never later than it): a cluster node may delete the subscriptions of a gateway that
    // has just reconnected to it (RabbitMQ cleaning up after a dead node's queues of the same
    // names).
    static constexpr std::chrono::seconds kAfterConnection{5};
    // After a move to another broker of the list (a node of a cluster), the subscriptions are
    // asked for once more this long after the connection: the node the gateway came to may
    // still be cleaning up after the one it left, and a RabbitMQ 3.10 node was seen to drop one
    // subscription alone so (a command topic's), which the delivery probe cannot see.
    static constexpr std::chrono::seconds kRenewalAfterMove{10};
    // A line about dropped messages (refused by the library, or too large) at most this often.
    static constexpr std::chrono::seconds kDropReportInterval{10};

    // One question out to the broker.
    struct Question {
        std::function<bool()> answered;  // the answer is in, or the question failed; never blocks
        std::function<bool()> current;   // the connection it went out on is still up
        // The message of the gateway's own, published with the question on a topic it
        // subscribes, has come back; empty when none went out.
        std::function<bool()> delivered = {};
    };
    // What the owner is to do after a pass.
    enum class Action {
        none,
        // Ask the broker (and hand the question, or none when there is no connection to ask on
        // or it could not go out, to asked()).
        ask,
        // The broker answers but no longer delivers to the gateway (its own message did not come
        // back within the patience, and nothing else came): renew the subscriptions the first
        // time, reconnect when that did not bring it back.
        renew,
        reconnect,
        // The broker is frozen, or a subscription was never answered: drop the connection as
        // lost, `cause` saying why in words.
        drop,
        // Ask for every subscription once more, kRenewalAfterMove after a move to another broker.
        renew_after_move,
    };
    struct Decision {
        Action action = Action::none;
        std::string cause;                       // for drop
        std::chrono::milliseconds pause{kPass};  // before the next pass (ask: asked() says)

        bool operator==(const Decision&) const = default;
    };
    // The owner's part: carries out a decision; after an ask, returns the question (or none).
    using Act = std::function<std::optional<Question>(const Decision&)>;
    using Now = std::function<Clock::time_point()>;

    // `last_arrival`: when the broker last delivered a message; `size_bound`: the incoming
    // messages' bound, whose count of dropped ones the watch reports. Both outlive the watch.
    BrokerWatch(Act act, const SteadyMark& last_arrival, MessageSizeBound& size_bound,
                Now now = Clock::now);
    ~BrokerWatch();

    BrokerWatch(const BrokerWatch&) = delete;
    BrokerWatch& operator=(const BrokerWatch&) = delete;

    // The probe's pace (kProbeInterval, kProbePatience unless set). Set before start().
    void setTiming(std::chrono::seconds interval, std::chrono::seconds patience);

    // Draws a number in [0, 1) for each interval, which then lasts between 0.75 and 1.25 times
    // its length: the gateways of a fleet started together (or reconnected together) do not
    // ask, and so do not find a partitioned broker frozen, in step. Unset: every interval is
    // the same (a test's clock). Set before start().
    void setIntervalDraw(std::function<double()> uniform);

    // Looked at in every pass: a reason to drop the connection as if frozen (a subscription the
    // broker never answered), or nothing. Set before start().
    void setStuckCheck(std::function<std::optional<std::string>(Clock::time_point now)> check);

    // The interval before the next question for a draw `uniform` in [0, 1).
    static std::chrono::milliseconds drawnInterval(std::chrono::seconds interval, double uniform);

    // Starts the thread, unless it runs already; the first question goes out an interval later.
    // Throws std::system_error when no thread can be had.
    void start();
    // Ends the thread; a question out is abandoned.
    void stop();

    // A connection was made at `at`; any thread. The next pass abandons a question of the
    // connection before and asks kAfterConnection after `at`.
    void connected(Clock::time_point at) { connected_mark_.set(at); }
    // That connection, at `at`, went to another broker than the one before; any thread. A pass
    // kRenewalAfterMove later decides renew_after_move.
    void movedTo(Clock::time_point at) { moved_mark_.set(at); }

    // The first pass's start: the first question is due an interval after `now`.
    void begin(Clock::time_point now);
    // One pass's rules at `now`: the due drop lines, then the probe's next step (ask, wait,
    // judge), as what to do.
    Decision decide(Clock::time_point now);
    // The question the owner asked after an ask decision at `now` (none: it could not). Returns
    // the pause before the next pass.
    std::chrono::milliseconds asked(std::optional<Question> question, Clock::time_point now);
    // decide(), the owner's act, and asked() after an ask: what the thread does at each pass.
    // Returns the pause before the next pass.
    std::chrono::milliseconds pass(Clock::time_point now);

    // When the thread last passed (about once a second), or empty when it does not run.
    std::optional<Clock::time_point> quietSince() const { return thread_.liveness().get(); }

    // A message the library refused, its queue being full (`library_text`: its words): one line
    // now and then, the rest counted into the next one.
    void publishRefused(Clock::time_point now, const std::string& library_text);

  private:
    void run();

    const Act act_;
    const SteadyMark& last_arrival_;
    MessageSizeBound& size_bound_;
    const Now now_;
    std::chrono::seconds interval_{kProbeInterval};
    std::chrono::seconds patience_{kProbePatience};
    std::function<double()> interval_draw_;
    std::function<std::optional<std::string>(Clock::time_point)> stuck_check_;
    bool renewed_ = false;  // the subscriptions were renewed for a message that did not come
    std::chrono::milliseconds nextInterval();

    // The probe's state, touched by pass() alone.
    Clock::time_point next_question_{};
    std::optional<Question> question_;
    Clock::time_point asked_at_{};
    std::optional<Clock::time_point> answered_at_;  // first seen answered
    SteadyMark connected_mark_;                     // the latest connection, from any thread
    std::optional<Clock::time_point> connection_seen_;
    SteadyMark moved_mark_;  // the latest move to another broker, from any thread
    std::optional<Clock::time_point> move_renewed_;

    DropCount refused_publishes_{kDropReportInterval};

    std::mutex mutex_;
    std::condition_variable wake_;
    // Its liveness mark is the watch's pass mark (none: not running).
    NamedThread thread_{"broker-watch", [this] {
                            std::lock_guard<std::mutex> lock(mutex_);
                            wake_.notify_all();
                        }};
};
