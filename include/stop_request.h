#pragma once

// The request to stop the gateway, carried from the thread that takes the stop signals to the
// main loop, which runs the stop sequence itself: printing, calling into the MQTT library and
// joining threads are nothing an asynchronous signal handler may do, and none of it may run on
// a thread that the sequence joins.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

class StopRequest {
  public:
    // Records the first signal and wakes whoever waits; later ones change nothing.
    void request(int signum);
    // The signal once one was recorded, waiting at most `timeout` for it, or less after a
    // wake().
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Ends the wait under way, or the next one, without a stop: the main loop has something to
    // do at once (the gateway serves, systemd is to hear it now, not on the next step).
    void wake();
    // The same, but a reload request ends the wait early too (without a signal): the main
    // loop's wait.
    std::optional<int> wait_for_stop_or_reload(std::chrono::milliseconds timeout);
    bool requested() const;

    // A SIGHUP that asks for a reload in the process (the settings were handed over) rather
    // than the stop: recorded until taken, and wakes whoever waits.
    void requestReload();
    // Whether a reload was asked for since the last call.
    bool takeReload();

  private:
    mutable std::mutex mutex_;
    std::condition_variable requested_;
    int signum_ = 0;
    bool woken_ = false;
    bool reload_ = false;
};

// SIGUSR1 and SIGUSR2 mean nothing to the gateway and must not end it; nor SIGPIPE (a broker
// that went away).
void ignoreUnusedSignals();

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) in the calling thread, and so in
// every thread it starts from then on, and starts the thread that takes them one by one and
// hands each to `request`. Call it before any other thread exists. A SIGHUP while
// `reload_handed_over` says yes (the settings check left the settings for the process) is a
// reload request instead.
void takeStopSignals(StopRequest& request, std::function<bool()> reload_handed_over = {});

// The exit status after an orderly stop on `signum`: 2 for SIGINT and 15 for SIGTERM, as always;
// 128 + the number for the others, as a shell reports a process ended by them.
int stopExitStatus(int signum);
