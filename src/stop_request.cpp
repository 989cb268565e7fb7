/*
 * Carries stop and reload requests from a signal-waiting thread to the threads that wait on a
 * StopRequest. One mutex guards the signal number and the two flags, and a change is notified
 * after the lock is released. A stop stays set for good, a wake is used up by the wait that sees
 * it, and a reload stays until takeReload. takeStopSignals has to run before other threads start,
 * since they inherit the signal mask it sets.
 */
#include "stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "named_thread.h"

void StopRequest::request(int signum) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first signal wins: a SIGTERM after a SIGINT changes nothing.
        if (signum_ != 0) {
            return;
        }
        signum_ = signum;
    }
    requested_.notify_all();
}

std::optional<int> StopRequest::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    requested_.wait_for(lock, timeout, [this] { return signum_ != 0 || woken_; });
    // A wake that came before the wait still ends it at once, and serves one wait only.
    woken_ = false;
    if (signum_ != 0) {
        return signum_;
    }
    return std::nullopt;
}

void StopRequest::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    requested_.notify_all();
}

std::optional<int> StopRequest::wait_for_stop_or_reload(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // reload_ is left set here: until takeReload clears it, further calls return at once with
    // nullopt.
    requested_.wait_for(lock, timeout, [this] { return signum_ != 0 || reload_ || woken_; });
    woken_ = false;
    if (signum_ != 0) {
        return signum_;
    }
    return std::nullopt;
}

void StopRequest::requestReload() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reload_ = true;
    }
    requested_.notify_all();
}

bool StopRequest::takeReload() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(reload_, false);
}

bool StopRequest::requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signum_ != 0;
}

void ignoreUnusedSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, SIG_IGN);
}

void takeStopSignals(StopRequest& request, std::function<bool()> reload_handed_over) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&set, signum);
    }
    // A blocked signal stays pending until sigwait takes it; left unblocked, it would act on the
    // process by its default.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // It only records: the stop sequence runs on the main thread, which the request wakes.
    NamedThread::startDetached(
        "stop-signals", [set, &request, reload_handed_over = std::move(reload_handed_over)]() {
            for (;;) {
                int signum = 0;
                if (sigwait(&set, &signum) != 0) {
                    continue;
                }
                // SIGHUP is a reload only if the callback says so, otherwise a stop. The thread
                // never ends, so request must outlive it.
                if (signum == SIGHUP && reload_handed_over && reload_handed_over()) {
                    request.requestReload();
                } else {
                    request.request(signum);
                }
            }
        });
}

int stopExitStatus(int signum) {
    // SIGINT gives 2 and SIGTERM 15, while SIGHUP (1) gives 129 and SIGQUIT (3) 131.
    return signum == SIGINT || signum == SIGTERM ? signum : 128 + signum;
}
