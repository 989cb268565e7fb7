/*
 * Reports the process's state to systemd and pings its watchdog only while the watched threads
 * make progress. ServiceSupervisor::tick drives it: readiness first, then changed status text,
 * then the ping, which ThreadWatch::stalled can withhold. Ticks must come more often than the
 * watchdog interval, since nothing here runs between them.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <iostream>

#include "console_line.h"

namespace service_notify {

void ready() {
    // The 0 keeps NOTIFY_SOCKET in the environment, so later notifications still find systemd.
    sd_notify(0, "READY=1");
}

void status(const std::string& line) {
    sd_notify(0, ("STATUS=" + line).c_str());
}

void stopping() {
    sd_notify(0, "STOPPING=1");
}

void watchdog() {
    sd_notify(0, "WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdogInterval() {
    uint64_t usec = 0;
    // Zero means no watchdog is set for this process and a negative value is an error; both turn
    // pinging off.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
        return std::nullopt;
    }
    return std::chrono::microseconds(usec);
}

}  // namespace service_notify

void ThreadWatch::watch(std::string name, QuietSince quiet_since) {
    watched_.push_back({std::move(name), std::move(quiet_since)});
}

std::string describe(const WatchFinding& finding, std::chrono::seconds interval) {
    switch (finding.problem) {
        case WatchProblem::none:
            return "";
        case WatchProblem::stalled:
            return "错误：线程 " + finding.thread + " 已有 " + std::to_string(interval.count()) +
                   " 秒以上没有进展，不再向 systemd 报告存活，看门狗将重启服务。";
    }
    return "";
}

WatchFinding ThreadWatch::stalled(Clock::time_point now, Clock::duration interval) const {
    for (const Watched& watched : watched_) {
        const std::optional<Clock::time_point> since = watched.quiet_since();
        // Exactly one interval of quiet still passes. An empty time means there is nothing to
        // judge, and the first stalled thread in registration order wins.
        if (since && now - *since > interval) {
            return {WatchProblem::stalled, watched.name};
        }
    }
    return {};
}

ServiceSupervisor::ServiceSupervisor(ThreadWatch watch, std::function<bool()> serving,
                                     std::function<std::string()> summary)
    : watch_(std::move(watch)),
      serving_(std::move(serving)),
      summary_(std::move(summary)),
      interval_(service_notify::watchdogInterval()) {}

void ServiceSupervisor::tick(Clock::time_point now) {
    if (!ready_ && serving_()) {
        ready_ = true;
        service_notify::ready();
    }
    const std::string status = summary_();
    if (status != last_status_) {
        last_status_ = status;
        service_notify::status(status);
    }
    if (!interval_) {
        return;
    }
    const auto interval = std::chrono::duration_cast<Clock::duration>(*interval_);
    // Pings at most every half interval: with 30 s, a ping at 0 s makes ticks before 15 s return
    // here.
    if (last_ping_ && now - *last_ping_ < interval / 2) {
        return;
    }
    if (const WatchFinding finding = watch_.stalled(now, interval);
        finding.problem != WatchProblem::none) {
        // Prints once per stalled thread, not on each tick. last_ping_ stays unchanged, so every
        // later tick checks again and pinging resumes upon recovery.
        if (stalled_ != finding.thread) {
            stalled_ = finding.thread;
            print_error(
                describe(finding, std::chrono::duration_cast<std::chrono::seconds>(*interval_)));
        }
        return;
    }
    stalled_.reset();
    last_ping_ = now;
    service_notify::watchdog();
}
