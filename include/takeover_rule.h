#pragma once

// A connection lost soon after it was made, several times in a row, is most likely taken over
// by a second client with the same identifier: the broker hands the session to each newcomer in
// turn. Reconnecting at the usual pace would only keep the pair, and the broker, busy; the
// reconnections then wait about kTakeoverStep instead, until a connection lasts again.
//
// A plain counter, without a lock or a clock: its owner tells it how long each lost connection
// lasted and guards it.

#include <chrono>

class TakeoverRule {
  public:
    static constexpr std::chrono::seconds kShortConnection{10};
    static constexpr unsigned kShortConnectionsForTakeover = 3;
    static constexpr std::chrono::seconds kTakeoverStep{30};

    // A connection that lasted `lasted` was lost. True when this loss is the one that starts the
    // longer pauses: the moment to say why, once for the run of short connections.
    bool connectionLost(std::chrono::steady_clock::duration lasted);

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
