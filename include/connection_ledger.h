#pragma once

// The record of the gateway's broker connection: whether the connection of the moment is up and
// its loss reported, when it was made and to which broker, the run of short connections behind
// it (TakeoverRule) with the evidence for and against a takeover, and the pause asked for by an
// overloaded broker. No library calls, no clock of its own and no words: the MQTT controller
// tells it what happened, at which time, and says what it decides.
//
// The evidence of a takeover: a second client with the same identifier ends the gateway's
// connection while the broker keeps running, so the gateway's first attempt after the loss
// finds it up. A broker that restarts is away for a moment: an attempt fails meanwhile, or,
// when it is back before the first attempt, its port refused a connection right after the
// loss. Only a loss with neither counts toward the run.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "takeover_rule.h"

class ConnectionLedger {
  public:
    using Clock = std::chrono::steady_clock;

    // An attempt is about to go out: a loss reported from now on is its connection's.
    void attemptStarting();
    // The attempt made no connection: there is nothing to lose.
    void attemptEnded();
    // The connection is up at `now` (false: it was lost already, before this could be said).
    // `first`: this call made it (not the library's second notice of the same connection).
    bool markConnected(Clock::time_point now, bool* first = nullptr);
    bool isConnected() const { return connected_; }

    // The connection went to `uri`: true when that is another broker than the one before.
    bool connectedTo(const std::string& uri);
    std::string server() const;

    // What a loss means.
    struct Loss {
        bool reported = false;  // first report of this connection's loss (else: say nothing)
        bool takeover = false;  // this loss starts the longer pauses: the moment to say why
        bool certain = false;   // the broker said so (MQTT 5's Session taken over)
    };
    // The connection was lost at `now`. `reason_code`: of the broker's DISCONNECT (MQTT 5), -1
    // for none; `dropped_by_us`: the gateway ended it itself, which says nothing about a second
    // client. `broker_listening` is asked, outside the lock and only for a loss that would
    // count toward the run, whether the broker's port takes a connection now.
    Loss lose(Clock::time_point now, int reason_code, bool dropped_by_us,
              const std::function<bool()>& broker_listening);
    // An orderly end: no loss.
    void closed();

    // A pass over the servers begins: an overloaded broker's refusal counts for this pass only.
    void passStarting();
    // An attempt of the pass was refused by an overloaded broker with `code`.
    void refusedBusy(int code);
    // The whole pass failed: returns the refusal of an overloaded broker it met, or 0.
    int passFailed();
    // The pause drawn for an overloaded broker, taken by the next nextDelay().
    void pauseForBusy(std::chrono::milliseconds pause);
    // The pause before the attempt after `failed_attempts` failures: the overloaded broker's,
    // else the takeover rule's step drawn around with `uniform` in [0, 1).
    std::chrono::milliseconds nextDelay(unsigned failed_attempts, double uniform);
    bool backingOff() const;

  private:
    mutable std::mutex mutex_;
    std::atomic<bool> connected_{false};
    bool loss_reported_ = true;
    Clock::time_point connected_at_{};
    std::string server_;  // the URI of the latest connection's broker
    TakeoverRule takeover_;
    // The failed passes since the last loss, and whether the connection of the moment came
    // only after some (the broker was away).
    unsigned failed_since_loss_ = 0;
    bool made_after_failures_ = false;
    int busy_refusal_ = 0;
    std::optional<std::chrono::milliseconds> busy_pause_;
};
