#include "broker_watch.h"

#include <iostream>

#include "console_line.h"

BrokerWatch::BrokerWatch(Ask ask, Frozen frozen, const SteadyMark& last_arrival,
                         MessageSizeBound& size_bound, Now now)
    : ask_(std::move(ask)),
      frozen_(std::move(frozen)),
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

void BrokerWatch::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
        return;
    }
    quit_ = false;
    begin(now_());
    thread_ = std::thread([this] { run(); });
}

void BrokerWatch::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void BrokerWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::milliseconds pause = kPass;
    while (!wake_.wait_for(lock, pause, [this] { return quit_; })) {
        lock.unlock();
        pause = pass(now_());
        lock.lock();
    }
    question_.reset();  // abandoned: the connection is ending with the watch
    pass_mark_.clear();
}

void BrokerWatch::begin(Clock::time_point now) {
    next_question_ = now + interval_;
    question_.reset();
    pass_mark_.set(now);
}

std::chrono::milliseconds BrokerWatch::pass(Clock::time_point now) {
    pass_mark_.set(now);
    if (const uint64_t dropped = refused_publishes_.due(now)) {
        print_line(std::cerr, "错误：发布消息时发生异常 - 消息队列已满（", dropped,
                   " 条消息未能发送）");
    }
    size_bound_.reportDue(now);

    if (!question_) {
        if (now < next_question_) {
            return kPass;
        }
        question_ = ask_();
        if (!question_) {
            next_question_ = now + interval_;
            return kPass;
        }
        asked_at_ = now;
        return kAnswerPoll;
    }
    if (!question_->answered() && question_->current()) {
        if (now < asked_at_ + patience_) {
            return kAnswerPoll;
        }
        // Late. A broker that delivered something since the question went out is busy, not
        // frozen: under a flood it may hold the answer back, and dropping the connection would
        // only lose more. It is asked again at the next probe.
        const std::optional<Clock::time_point> arrived = last_arrival_.get();
        if (!arrived || *arrived < asked_at_) {
            question_.reset();
            next_question_ = now + interval_;
            frozen_("代理在 " + std::to_string(patience_.count()) + " 秒内没有应答（连接已挂起）");
            return kPass;
        }
    }
    // Answered, late from a busy broker, or the connection went meanwhile (not the probe's to
    // report): the next question an interval from now.
    question_.reset();
    next_question_ = now + interval_;
    return kPass;
}

void BrokerWatch::publishRefused(Clock::time_point now, const std::string& library_text) {
    uint64_t dropped = 0;
    if (refused_publishes_.add(now, dropped)) {
        print_line(std::cerr, "错误：发布消息时发生异常 - ", library_text, "（", dropped,
                   " 条消息未能发送，此类消息每 ", kDropReportInterval.count(), " 秒报告一次）");
    }
}
