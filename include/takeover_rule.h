#pragma once

// A connection lost soon after it was made, several times in a row, is most likely taken over
// by a second client with the same identifier: the broker hands the session to each newcomer in
// turn. Reconnecting at the usual pace would only keep the pair, and the broker, busy; the
// reconnections then wait about kTakeoverStep instead, until a connection lasts again.
//
// Only the pattern of a takeover counts: a short connection that was made at the first attempt
// after the loss before it (the broker was up all along, and a second client took the session
// back at once). A broker that restarts is down for an attempt or more, and its losses, however
// close together, break the run instead.
//
// A broker that says it is overloaded (MQTT 5: Server busy, Connection rate exceeded, Quota
// exceeded, Server unavailable; 3.1.1: Server unavailable) gets a pause of its own, about
// kBusyStep, before the next attempt: coming back within a second only adds to its load.
//
// A plain counter, without a lock or a clock: its owner tells it how long each lost connection
// lasted and guards it.

#include <chrono>
#include <string>

class TakeoverRule {
  public:
    static constexpr std::chrono::seconds kShortConnection{10};
    static constexpr unsigned kShortConnectionsForTakeover = 3;
    static constexpr std::chrono::seconds kTakeoverStep{30};
    static constexpr std::chrono::seconds kBusyStep{30};

    // Whether an MQTT 5 reason code (a CONNACK's or a DISCONNECT's) asks the client to come back
    // later: the broker is overloaded.
    static bool asksToWait(int reason_code);

    // A connection that lasted `lasted` was lost. True when this loss is the one that starts the
    // longer pauses: the moment to say why, once for the run of short connections.
    bool connectionLost(std::chrono::steady_clock::duration lasted);
    // As connectionLost, for a connection that was made only after a failed attempt (the
    // broker was away: a restart, not a takeover); such a loss ends the run, and the longer
    // pauses with it. Never true.
    bool connectionLostAfterFailures();

    // The broker said that another client took the session (MQTT 5's reason code 0x8E): the
    // longer pauses start at once, whatever the connection lasted. True when this starts them.
    bool sessionTakenOver();

    // Whether the reconnections wait kTakeoverStep instead of their usual step.
    bool backingOff() const { return short_connections_ >= kShortConnectionsForTakeover; }

    // The step of the pause before the next attempt, `usual` unless backing off.
    std::chrono::milliseconds step(std::chrono::milliseconds usual) const {
        return backingOff() ? std::chrono::milliseconds(kTakeoverStep) : usual;
    }

  private:
    unsigned short_connections_ = 0;  // in a row, up to the last loss
};

// The warning of a loss that starts the longer pauses: `certain` when the broker said that
// another client took the session (MQTT 5), else after the run of short connections. Names
// the gateway's client identifier.
std::string takeover_line(bool certain, const std::string& client_id);
// The warning of a broker's DISCONNECT that asks the gateway to wait (`reason_code`), with the
// pause drawn before the next attempt.
std::string busy_disconnect_line(int reason_code, std::chrono::milliseconds pause);
// The error of a reconnection pass that failed for `failures`; `busy`: the overload refusal
// code the pass met (0: none), with the pause drawn for it.
std::string reconnect_failed_line(const std::string& failures, int busy,
                                  std::chrono::milliseconds pause);
