/*
 * Drops messages above a byte limit and rations the warnings about them. The first drop is
 * reported at once; later ones inside the interval are only counted, and the next drop after it,
 * or reportDue, prints the sum. The count and the text of the latest drop have separate mutexes,
 * which are not held together.
 */
#include "message_bound.h"

#include <iostream>

#include "console_line.h"
#include "gateway_counters.h"

bool DropCount::add(Clock::time_point now, uint64_t& dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
    // With no earlier line the interval is not consulted; pending_ already includes this drop.
    if (last_line_ && now - *last_line_ < interval_) {
        return false;
    }
    dropped = pending_;
    pending_ = 0;
    last_line_ = now;
    return true;
}

uint64_t DropCount::due(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ == 0 || (last_line_ && now - *last_line_ < interval_)) {
        return 0;
    }
    const uint64_t dropped = pending_;
    pending_ = 0;
    last_line_ = now;
    return dropped;
}

bool MessageSizeBound::admits(const std::string& topic, std::size_t size) {
    // A limit of 0 admits every size; a message of exactly max_bytes_ passes.
    if (max_bytes_ == 0 || size <= max_bytes_) {
        return true;
    }
    GatewayCounters::add(gatewayCounters().oversized);
    std::string about = "主题 " + quoted_for_log(topic) + "，" + std::to_string(size) + " 字节";
    uint64_t dropped = 0;
    const bool line_now = dropped_.add(Clock::now(), dropped);
    if (line_now) {
        print_warning("警告：", about, "的消息超过 ", max_bytes_,
                      " 字节（GATEWAY_MAX_MESSAGE_BYTES），已丢弃，未解析。");
    }
    std::lock_guard<std::mutex> lock(latest_mutex_);
    latest_ = std::move(about);
    return false;
}

void MessageSizeBound::reportDue(Clock::time_point now) {
    if (const uint64_t dropped = dropped_.due(now)) {
        std::lock_guard<std::mutex> lock(latest_mutex_);
        print_warning("警告：又有 ", dropped, " 条超过 ", max_bytes_,
                      " 字节（GATEWAY_MAX_MESSAGE_BYTES）的消息被丢弃，未解析；最近一条：", latest_,
                      "。");
    }
}
