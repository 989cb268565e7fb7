#include "broker_watch.h"

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "console_line.h"

BrokerWatch::BrokerWatch(Act act, const SteadyMark& last_arrival, MessageSizeBound& size_bound,
                         Now now)
    : act_(std::move(act)),
      last_arrival_(last_arrival),
      size_bound_(size_bound),
      now_(std::move(now)) {}

BrokerWatch::~BrokerWatch() {
    stop();
}

void BrokerWatch::setTiming(std::chrono::seconds interval, std::chrono::seconds patience) {
    interval_ = interval;
    patience_ = patience;
}

void BrokerWatch::setIntervalDraw(std::function<double()> uniform) {
    interval_draw_ = std::move(uniform);
}

void BrokerWatch::setStuckCheck(
    std::function<std::optional<std::string>(Clock::time_point now)> check) {
    stuck_check_ = std::move(check);
}

std::chrono::milliseconds BrokerWatch::drawnInterval(std::chrono::seconds interval,
                                                     double uniform) {
    const double factor = 0.75 + 0.5 * std::clamp(uniform, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<int64_t>(
        static_cast<double>(std::chrono::milliseconds(interval).count()) * factor));
}

std::chrono::milliseconds BrokerWatch::nextInterval() {
    return interval_draw_ ? drawnInterval(interval_, interval_draw_()) : interval_;
}

void BrokerWatch::start() {
    if (thread_.running()) {
        return;
    }
    begin(now_());
    thread_.start([this] { run(); });
}

void BrokerWatch::stop() {
    thread_.stop();
}

void BrokerWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::milliseconds pause = kPass;
    while (!wake_.wait_for(lock, pause, [this] { return thread_.stopping(); })) {
        lock.unlock();
        pause = pass(now_());
        lock.lock();
    }
    question_.reset();  // abandoned: the connection is ending with the watch
}

void BrokerWatch::begin(Clock::time_point now) {
    next_question_ = now + nextInterval();
    question_.reset();
    thread_.liveness().set(now);
}

std::chrono::milliseconds BrokerWatch::pass(Clock::time_point now) {
    const Decision decision = decide(now);
    std::optional<Question> question;
    if (act_ && decision.action != Action::none) {
        question = act_(decision);
    }
    return decision.action == Action::ask ? asked(std::move(question), now) : decision.pause;
}

std::chrono::milliseconds BrokerWatch::asked(std::optional<Question> question,
                                             Clock::time_point now) {
    question_ = std::move(question);
    if (!question_) {
        next_question_ = now + nextInterval();
        return kPass;
    }
    asked_at_ = now;
    answered_at_.reset();
    return kAnswerPoll;
}

BrokerWatch::Decision BrokerWatch::decide(Clock::time_point now) {
    thread_.liveness().set(now);
    if (const uint64_t dropped = refused_publishes_.due(now)) {
        print_error("错误：发布消息时发生异常 - 消息队列已满（", dropped, " 条消息未能发送）");
    }
    size_bound_.reportDue(now);
    if (stuck_check_) {
        if (std::optional<std::string> cause = stuck_check_(now)) {
            question_.reset();
            next_question_ = now + nextInterval();
            return {Action::drop, std::move(*cause), kPass};
        }
    }

    if (const std::optional<Clock::time_point> moved = moved_mark_.get();
        moved && moved != move_renewed_ && now >= *moved + kRenewalAfterMove) {
        move_renewed_ = moved;
        // At once, then the probe's step in a pass of its own.
        return {Action::renew_after_move, {}, std::chrono::milliseconds(0)};
    }

    if (const std::optional<Clock::time_point> connection = connected_mark_.get();
        connection && connection != connection_seen_) {
        connection_seen_ = connection;
        question_.reset();
        // Never later than the probe's own interval (a test's short one, say).
        const std::chrono::seconds soon = std::min(kAfterConnection, interval_);
        next_question_ = *connection + (interval_draw_ ? drawnInterval(soon, interval_draw_())
                                                       : std::chrono::milliseconds(soon));
    }

    if (!question_) {
        if (now < next_question_) {
            return {};
        }
        return {Action::ask, {}, kAnswerPoll};
    }
    const bool answered = question_->answered();
    const bool delivered = !question_->delivered || question_->delivered();
    if (answered && !answered_at_) {
        answered_at_ = now;
    }
    if ((!answered || !delivered) && question_->current()) {
        const Clock::time_point judged_at =
            answered ? std::min(asked_at_ + patience_, *answered_at_ + kDeliveryGrace)
                     : asked_at_ + patience_;
        if (now < judged_at) {
            return {Action::none, {}, kAnswerPoll};
        }
        // Late. A broker that delivered something since the question went out is busy, not
        // frozen: under a flood it may hold the answer back (or drop the gateway's own message),
        // and dropping the connection would only lose more. It is asked again at the next probe.
        const std::optional<Clock::time_point> arrived = last_arrival_.get();
        const bool nothing_arrived = !arrived || *arrived < asked_at_;
        if (!answered && nothing_arrived) {
            question_.reset();
            next_question_ = now + nextInterval();
            return {Action::drop,
                    "代理在 " + std::to_string(patience_.count()) + " 秒内没有应答（连接已挂起）",
                    kPass};
        }
        if (answered && nothing_arrived) {
            // It answers but delivers nothing, not even the gateway's own message: its
            // subscriptions are gone (a cluster node that cleaned up the queues). Renewed ones
            // are tried soon; a second miss ends the connection.
            question_.reset();
            const Action step = renewed_ ? Action::reconnect : Action::renew;
            renewed_ = step == Action::renew;
            next_question_ = renewed_ ? now + kAfterRenewal : now + nextInterval();
            return {step, {}, kPass};
        }
    }
    if (answered && delivered) {
        renewed_ = false;
    }
    // Answered, late from a busy broker, or the connection went meanwhile (not the probe's to
    // report): the next question an interval from now.
    question_.reset();
    next_question_ = now + nextInterval();
    return {};
}

void BrokerWatch::publishRefused(Clock::time_point now, const std::string& library_text) {
    uint64_t dropped = 0;
    if (refused_publishes_.add(now, dropped)) {
        print_error("错误：发布消息时发生异常 - ", library_text, "（", dropped,
                    " 条消息未能发送，此类消息每 ", kDropReportInterval.count(), " 秒报告一次）");
    }
}
