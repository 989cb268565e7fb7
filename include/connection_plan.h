#pragma once

// The order of the attempts of one pass over the broker list: each server in turn with the
// version the version policy gives it; the same server again at once with 3.1.1 after a
// version-5 attempt that the broker refused for its version, or closed unanswered while its
// port takes connections. Pure: the controller makes each attempt (the library calls, the
// waits, the port probe and the words) and tells the plan how it ended.

#include <cstddef>
#include <functional>
#include <optional>

// How one attempt ended, as the plan needs to know it.
enum class AttemptEnd {
    connected,
    // The broker said it does not speak 5 (the version policy fell back: the same server next,
    // with the version it gives now).
    version_refused,
    // A version-5 attempt closed early and unanswered, the port up: 3.1.1 may be what it takes.
    closed_on_5,
    failed,       // any other failure: the next server
    out_of_time,  // no end within the deadline, or lost before it could be said: the pass ends
};

struct ConnectionStep {
    std::size_t server = 0;
    int version = 0;
    // The 3.1.1 try right after a version-5 attempt closed unanswered: should it fail too, the
    // broker is told of by its answer to 5.
    bool after_close_on_5 = false;

    bool operator==(const ConnectionStep&) const = default;
};

class ConnectionPlan {
  public:
    // The version of the next attempt at server `k` of the list.
    using VersionFor = std::function<int(std::size_t k)>;

    ConnectionPlan(std::size_t servers, VersionFor version_for);

    // The first attempt of the pass; none with an empty list.
    std::optional<ConnectionStep> first();
    // The attempt after the one of the moment ended as `end`; none once the pass is over.
    std::optional<ConnectionStep> next(AttemptEnd end);

  private:
    std::optional<ConnectionStep> at(std::size_t server);

    const std::size_t servers_;
    const VersionFor version_for_;
    ConnectionStep step_;
};
