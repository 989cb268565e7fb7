/*
 * Waits at start-up until something becomes available, by way of the callbacks in a StartWait, and
 * logs a line when the wait begins and another when it succeeds. A stop signal during a pause ends
 * it without the second line.
 */
#include "start_wait.h"

#include <cmath>
#include <sstream>

#include "console_line.h"

std::string startWaitBeginLine(const std::string& what) {
    return "等待" + what + "（GATEWAY_WAIT_AT_START）：按重新连接的间隔重试，期间不再逐次报告...";
}

std::string startWaitEndLine(const std::string& what, unsigned attempts,
                             std::chrono::milliseconds waited) {
    std::ostringstream line;
    // Rounded to whole seconds, halves upwards: 1500 ms prints as 2, 400 ms as 0.
    line << what << "已可用，等待结束（"
         << std::lround(std::chrono::duration<double>(waited).count()) << " 秒，重试 " << attempts
         << " 次）。";
    return line.str();
}

StartWaitResult waitAtStart(const StartWait& wait, std::ostream& out) {
    StartWaitResult result;
    const StartWait::Clock::time_point began = wait.now();
    print_line_as(out, LinePriority::info, startWaitBeginLine(wait.what));
    // A pause precedes the first attempt too, so delay is asked with 1 before anything was tried
    // here.
    for (unsigned failed = 1;; ++failed) {
        if (const std::optional<int> signum = wait.pause(wait.delay(failed))) {
            result.stop_signal = signum;
            return result;
        }
        // Called on both sides of the attempt, so that a long attempt and a long pause do not add
        // up between two calls.
        wait.alive();
        ++result.attempts;
        const bool there = wait.attempt();
        wait.alive();
        if (there) {
            result.available = true;
            print_line_as(out, LinePriority::info,
                          startWaitEndLine(wait.what, result.attempts,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               wait.now() - began)));
            return result;
        }
    }
}
