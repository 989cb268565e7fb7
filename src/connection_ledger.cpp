/*
 * Keeps the state of the broker connection under one mutex: whether it is up, whether its loss was
 * reported, and how many passes failed since. attemptStarting opens an attempt, which lets
 * markConnected succeed and one call of lose report; attemptEnded and closed shut it again, so a
 * late call of either changes nothing. Losses feed the takeover rule, which then has a say in the
 * delay before the next attempt.
 */
#include "connection_ledger.h"

#include <utility>

#include "mqtt_reason_code.h"
#include "reconnect_loop.h"

void ConnectionLedger::attemptStarting() {
    std::lock_guard<std::mutex> lock(mutex_);
    loss_reported_ = false;
}

void ConnectionLedger::attemptEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    loss_reported_ = true;
}

// False means the attempt was ended, closed or reported lost in the meantime, and the connection
// must not be treated as up. A repeated call keeps the first connected_at_, so a connection's
// length is measured from its start.
bool ConnectionLedger::markConnected(Clock::time_point now, bool* first) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first != nullptr) {
        *first = false;
    }
    if (loss_reported_) {
        return false;
    }
    if (!connected_) {
        connected_at_ = now;
        // Read before the count is cleared: after two failed passes this becomes true, and lose
        // then counts the end of the connection as a restart.
        made_after_failures_ = failed_since_loss_ > 0;
        failed_since_loss_ = 0;
        if (first != nullptr) {
            *first = true;
        }
    }
    connected_ = true;
    return true;
}

bool ConnectionLedger::connectedTo(const std::string& uri) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first connection has no earlier server and is no move.
    const bool moved = !server_.empty() && server_ != uri;
    server_ = uri;
    return moved;
}

std::string ConnectionLedger::server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

ConnectionLedger::Loss ConnectionLedger::lose(Clock::time_point now, int reason_code,
                                              bool dropped_by_us,
                                              const std::function<bool()>& broker_listening) {
    Loss loss;
    Clock::duration lasted{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loss_reported_) {
            return loss;  // one report per connection
        }
        // Set before the lock is let go, so a second caller during the probe below gets an
        // unreported Loss.
        loss_reported_ = true;
        connected_ = false;
        loss.reported = true;
        const bool after_failures = std::exchange(made_after_failures_, false);
        failed_since_loss_ = 0;
        lasted = now - connected_at_;
        if (reason_code == mqtt_reason::kSessionTakenOver) {
            // An MQTT 5 broker says so when another client took the session: no need to guess
            // from a run of short connections.
            loss.certain = true;
            loss.takeover = takeover_.sessionTakenOver();
            return loss;
        }
        if (dropped_by_us) {
            return loss;
        }
        if (after_failures) {
            takeover_.connectionLostAfterFailures();  // a restart, not a takeover
            return loss;
        }
        if (lasted >= TakeoverRule::kShortConnection) {
            takeover_.connectionLost(lasted);  // a long connection ends the run
            return loss;
        }
    }
    // A short connection made at the first attempt: a takeover, unless the broker went away
    // with it (a restart faster than the first reconnection pause).
    const bool listening = !broker_listening || broker_listening();
    // The lock was free while broker_listening ran, so a slow answer held up no other call. An
    // empty function counts as a broker that listens.
    std::lock_guard<std::mutex> lock(mutex_);
    loss.takeover =
        listening ? takeover_.connectionLost(lasted) : takeover_.connectionLostAfterFailures();
    return loss;
}

void ConnectionLedger::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    loss_reported_ = true;
    connected_ = false;
}

void ConnectionLedger::passStarting() {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_refusal_ = 0;
}

void ConnectionLedger::refusedBusy(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_refusal_ = code;
}

int ConnectionLedger::passFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failed_since_loss_;
    // Hands the refusal over once; 0 means the pass met no busy broker.
    return std::exchange(busy_refusal_, 0);
}

void ConnectionLedger::pauseForBusy(std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_pause_ = pause;
}

std::chrono::milliseconds ConnectionLedger::nextDelay(unsigned failed_attempts, double uniform) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A busy pause is used up by one call and replaces the whole calculation, jitter included.
    if (const std::optional<std::chrono::milliseconds> busy = std::exchange(busy_pause_, {})) {
        return *busy;  // drawn already, and said in its line
    }
    return jittered(takeover_.step(reconnect_delay(failed_attempts)), uniform);
}

bool ConnectionLedger::backingOff() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return takeover_.backingOff();
}
