/*
 * Decides when a connection without arrivals is due for a stall check, and words the causes given
 * for a stalled connection and for an unanswered subscription.
 */
#include "stall_check.h"

#include "console_line.h"

bool StallCheck::due(Clock::time_point since, Clock::time_point now, std::chrono::seconds patience,
                     std::optional<Clock::time_point> last_arrival,
                     const std::function<bool()>& sending_stuck) {
    // Open from kCheckAfter up to, but not including, patience. Once past this line next_ moves on
    // a second, whether or not the answer is true, so sending_stuck is not asked at every call.
    if (now - since < kCheckAfter || now - since >= patience || now < next_) {
        return false;
    }
    next_ = now + std::chrono::seconds(1);
    return !(last_arrival && *last_arrival >= since) || (sending_stuck && sending_stuck());
}

std::string stalled_cause(std::chrono::seconds waited) {
    return "这一连接停滞：代理在 " + std::to_string(waited.count()) +
           " 秒内没有应答它上面的询问，而新的连接立即得到代理的应答（网络中断已恢复）";
}

std::string unanswered_subscription_cause(std::chrono::seconds timeout, const std::string& filter) {
    return "代理在 " + std::to_string(timeout.count()) + " 秒内没有应答主题 " +
           quoted_for_log(filter) + " 的订阅（没有 SUBACK，或 SUBACK 与请求不符）";
}
