#pragma once

// Reconnects to the broker after a lost connection, one attempt after another with a short,
// capped pause in between, until an attempt succeeds or it is cancelled. The MQTT library can
// retry by itself, but it reports neither a failed attempt nor its reason, and its pause grows
// to a minute, which loses up to a minute of requests after the broker is back.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "named_thread.h"

// The step of the pause before the attempt that follows `failed_attempts` failures: 0.5 s, so
// that the first attempt after a loss comes within a second, then 1 s, 2 s, 4 s, then 5 s.
std::chrono::milliseconds reconnect_delay(unsigned failed_attempts);

// A pause drawn around its step: `step` × (0.5 + `uniform`), `uniform` in [0, 1). A fleet that
// lost its broker at one instant then comes back spread over the step instead of all at once.
std::chrono::milliseconds jittered(std::chrono::milliseconds step, double uniform);
// A draw in [0, 1) for such a pause (or an interval of the broker watch's), from a generator of
// the calling thread's own.
double uniform_draw();

class ReconnectLoop {
  public:
    // One attempt: true when connected (or when it gave up because `cancelled()` became true).
    // It reports its own failure; it is called on the loop's own thread.
    using Attempt = std::function<bool(const std::function<bool()>& cancelled)>;
    // The pause before the attempt that follows `failed_attempts` failures.
    using Delay = std::function<std::chrono::milliseconds(unsigned failed_attempts)>;

    // Whether the broker's port answers a TCP connection now (a short look, on the loop's thread).
    // A pause that began with the port silent (a network cut, the broker's host down) ends as soon
    // as it answers, instead of waiting out a pause grown during the outage: after a cut heals
    // the next attempt comes within a look. A port that answers at the pause's start (a broker
    // that refused, an overloaded or frozen one) leaves the pause as it is.
    using PortAnswers = std::function<bool()>;
    // How often a pause that began with the port silent looks again.
    static constexpr std::chrono::milliseconds kPortLook{500};

    explicit ReconnectLoop(Attempt attempt, Delay delay = reconnect_delay,
                           PortAnswers port_answers = {});
    ~ReconnectLoop();

    ReconnectLoop(const ReconnectLoop&) = delete;
    ReconnectLoop& operator=(const ReconnectLoop&) = delete;

    // Starts the loop's thread, idle: a thread that cannot be started then shows at once, on the
    // calling thread, rather than at the first loss.
    void prepare();
    // Starts attempting, unless it does already. Safe from any thread, the library's included.
    void start();
    // Stops attempting; returns once no attempt is running. start() may follow.
    void cancel();
    // Stops for good (start() does nothing afterwards) and ends the loop's thread.
    void stop();

  private:
    void run();
    // Waits out `pause` (or less, see PortAnswers) with `lock` held; true once attempts are no
    // longer wanted.
    bool wait_out(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds pause);

    Attempt attempt_;
    Delay delay_;
    PortAnswers port_answers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;      // attempts are to be made
    bool attempting_ = false;  // the loop is between start and success or cancel
    bool again_ = false;       // start() came while an attempt was running
    bool quit_ = false;        // stopped for good
    NamedThread thread_{"reconnect", [this] {
                            std::lock_guard<std::mutex> lock(mutex_);
                            wanted_ = false;
                            changed_.notify_all();
                        }};
};
