#pragma once

// Whether the broker watch's question is stalled on its own connection (its packets backing off
// after a network cut that has healed) rather than unanswered by the broker: a question that
// waits kCheckAfter gets a fresh connection tried, and when that is answered at once (within
// kFreshPatience) the connection is dropped then, instead of at the end of the watch's patience.
// No clock and no socket: the watch's thread tells it the time and tries the connection.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class StallCheck {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kCheckAfter{2};
    static constexpr std::chrono::milliseconds kFreshPatience{300};

    // Whether to try a fresh connection now for the question out since `since`: past
    // kCheckAfter, within `patience` (whose own words then hold), at most once a second, and
    // nothing delivered since (`last_arrival`) unless the gateway's own sending is stuck
    // (`sending_stuck`, asked only then): something delivered says the broker's way to the
    // gateway works, while the way back may still wait behind a retransmission from a cut.
    bool due(Clock::time_point since, Clock::time_point now, std::chrono::seconds patience,
             std::optional<Clock::time_point> last_arrival,
             const std::function<bool()>& sending_stuck = {});

  private:
    Clock::time_point next_{};
};

// Why a stalled connection is dropped, its question unanswered for `waited`.
std::string stalled_cause(std::chrono::seconds waited);
// Why a connection is dropped whose SUBSCRIBE of `filter` got no answer within `timeout`.
std::string unanswered_subscription_cause(std::chrono::seconds timeout, const std::string& filter);
