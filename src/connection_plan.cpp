/*
 * Walks the servers in order, one attempt at a time: next takes how the current attempt ended and
 * gives the following step, or nothing when the pass is over. first has to come before next, as
 * step_ holds the position.
 */
#include "connection_plan.h"

#include <utility>

#include "protocol_version.h"

ConnectionPlan::ConnectionPlan(std::size_t servers, VersionFor version_for)
    : servers_(servers), version_for_(std::move(version_for)) {}

std::optional<ConnectionStep> ConnectionPlan::at(std::size_t server) {
    if (server >= servers_) {
        return std::nullopt;
    }
    step_ = ConnectionStep{server, version_for_(server), false};
    return step_;
}

std::optional<ConnectionStep> ConnectionPlan::first() {
    return at(0);
}

std::optional<ConnectionStep> ConnectionPlan::next(AttemptEnd end) {
    switch (end) {
        case AttemptEnd::connected:
        case AttemptEnd::out_of_time:
            return std::nullopt;
        case AttemptEnd::version_refused:
            // Once: a server that refuses what the policy gives it after the fallback is done.
            if (step_.version == kMqttVersion5 && version_for_(step_.server) != kMqttVersion5) {
                return at(step_.server);
            }
            break;
        case AttemptEnd::closed_on_5:
            if (step_.version == kMqttVersion5 && !step_.after_close_on_5) {
                // Bypasses the policy for one try on 3.1.1; if that fails too, the walk goes on to
                // the next server.
                step_ = ConnectionStep{step_.server, kMqttVersion311, true};
                return step_;
            }
            break;
        case AttemptEnd::failed:
            break;
    }
    return at(step_.server + 1);
}
