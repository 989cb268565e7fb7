/*
 * Watches the system clock for two things: whether the kernel calls it synchronised, and whether
 * wall time jumped against the steady clock. Each observe() compares its sample with the previous
 * one and returns only what is worth reporting, which the line functions put into words. With the
 * kernel check off, observe() takes the clock as synchronised without reading it.
 */
#include "clock_trust.h"

#include <sys/timex.h>

#include <cstdio>
#include <cstdlib>

std::optional<KernelClockState> readKernelClock() {
    timex state{};  // modes 0: read only
    const int clock_state = ntp_adjtime(&state);
    if (clock_state == -1) {
        return std::nullopt;
    }
    KernelClockState kernel;
    // Either sign alone, the returned state or the status bit, makes the clock unsynchronised.
    kernel.synchronised = clock_state != TIME_ERROR && (state.status & STA_UNSYNC) == 0;
    kernel.max_error_us = state.maxerror;
    return kernel;
}

std::optional<ClockCheck> parseClockCheck(const std::string& text) {
    if (text == "kernel") {
        return ClockCheck::kernel;
    }
    if (text == "off") {
        return ClockCheck::off;
    }
    return std::nullopt;
}

std::optional<int64_t> clockStep(const ClockSample& before, const ClockSample& after,
                                 std::chrono::milliseconds threshold) {
    const int64_t steady_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(after.steady - before.steady).count();
    // Wall time gained beyond steady time: 5000 ms against 2000 ms gives 3000, forward; 1000
    // against 2000 gives -1000, backward.
    const int64_t step = (after.wall_ms - before.wall_ms) - steady_ms;
    if (std::llabs(step) < threshold.count()) {
        return std::nullopt;
    }
    return step;
}

std::string clockStepLine(int64_t step_ms) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(std::llabs(step_ms)) / 1000);
    std::string text(seconds);
    // 1500 ms prints as 1.500 and becomes 1.5; 10000 ms becomes "10." and then 10, the point
    // shielding the whole number's zeros.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return std::string("警告：系统时钟") + (step_ms > 0 ? "向前" : "向后") + "跳变了 " + text +
           " 秒；各标签的 ts 不会倒退。";
}

std::string clockSyncLine(bool synchronised) {
    if (synchronised) {
        return "系统时钟已同步，消息的 ts 可信。";
    }
    return "警告：系统时钟未同步（内核 STA_UNSYNC），在同步之前消息带 \"synced\":false。";
}

ClockTrust::ClockTrust(ClockCheck check, KernelRead read) : check_(check), read_(std::move(read)) {
    if (check_ == ClockCheck::kernel) {
        const std::optional<KernelClockState> kernel = read_();
        // A failed kernel read counts as unsynchronised.
        synchronised_ = kernel && kernel->synchronised;
    }
}

ClockTrust::Change ClockTrust::observe(const ClockSample& sample) {
    Change change;
    bool now_synchronised = true;
    if (check_ == ClockCheck::kernel) {
        const std::optional<KernelClockState> kernel = read_();
        now_synchronised = kernel && kernel->synchronised;
    }
    // The first look reports only an unsynchronised clock, even though the constructor already
    // stored that state; later looks report a change either way.
    if (looked_ ? now_synchronised != synchronised_.load(std::memory_order_relaxed)
                : !now_synchronised) {
        change.synchronised = now_synchronised;
    }
    looked_ = true;
    synchronised_.store(now_synchronised, std::memory_order_relaxed);
    if (last_) {
        change.step_ms = clockStep(*last_, sample, kStepThreshold);
        if (change.step_ms) {
            steps_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Replaced after a step too, so one jump is reported once.
    last_ = sample;
    return change;
}

ClockSample clockSampleNow() {
    ClockSample sample;
    sample.steady = std::chrono::steady_clock::now();
    sample.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return sample;
}
