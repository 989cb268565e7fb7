#pragma once

// Whether the system clock can be trusted, and when it jumped. A board without a real-time
// clock starts at 1970 (or at its last shutdown) and runs on that until NTP answers; the
// timestamps it publishes meanwhile are guesses, and a consumer must be able to tell them from
// real ones. The kernel knows: adjtimex reports STA_UNSYNC until a time daemon has disciplined
// the clock. A step (NTP setting the clock at once, an operator's date) shows as the wall clock
// moving differently from the steady clock between two looks.
//
// The rules (clockStep, ClockTrust::observe) take their readings as arguments, so that tables
// reach them without a kernel or a clock; readKernelClock is the one call into the kernel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The kernel's view of the system clock.
struct KernelClockState {
    bool synchronised = false;  // STA_UNSYNC clear and the clock state not TIME_ERROR
    int64_t max_error_us = 0;   // the kernel's bound on the clock's error
};

// The state from ntp_adjtime (nothing changed), or none when the call fails.
std::optional<KernelClockState> readKernelClock();

// How the gateway decides whether the clock is synchronised.
enum class ClockCheck {
    kernel,  // the kernel's state (adjtimex)
    off,     // taken as synchronised: a clock kept by a source the kernel is not told of
};

// The value of GATEWAY_CLOCK_CHECK ("kernel" or "off"), none for anything else.
std::optional<ClockCheck> parseClockCheck(const std::string& text);

// One look at both clocks.
struct ClockSample {
    int64_t wall_ms = 0;  // system clock, milliseconds since the Unix epoch
    std::chrono::steady_clock::time_point steady{};
};

// The wall clock moved by more than the steady clock did between two looks, or by less: the
// difference in milliseconds (positive forwards) when it is at least `threshold`, else none.
// NTP's slewing (at most 0.5 ms per second) never comes near it.
std::optional<int64_t> clockStep(const ClockSample& before, const ClockSample& after,
                                 std::chrono::milliseconds threshold);

// "警告：系统时钟向前跳变了 1.5 秒。" / "...向后..."
std::string clockStepLine(int64_t step_ms);
// The line for a change of the synchronisation state.
std::string clockSyncLine(bool synchronised);

class ClockTrust {
  public:
    using KernelRead = std::function<std::optional<KernelClockState>()>;
    static constexpr std::chrono::milliseconds kStepThreshold{1000};

    explicit ClockTrust(ClockCheck check, KernelRead read = readKernelClock);

    // What one look found.
    struct Change {
        std::optional<bool> synchronised;  // set: the state changed to this
        std::optional<int64_t> step_ms;    // set: the clock stepped by this much
    };

    // One look (the main loop's tick): the kernel's state, and the wall clock against the
    // steady clock since the last look. The first look reports an unsynchronised clock (a
    // synchronised one is the normal case, not news).
    Change observe(const ClockSample& sample);

    // Readable from any thread.
    bool synchronised() const { return synchronised_.load(std::memory_order_relaxed); }
    uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }
    // How the state is known: "adjtimex", or "assumed" when the check is off.
    const char* source() const { return check_ == ClockCheck::kernel ? "adjtimex" : "assumed"; }

  private:
    const ClockCheck check_;
    const KernelRead read_;
    std::optional<ClockSample> last_;
    bool looked_ = false;
    std::atomic<bool> synchronised_{true};
    std::atomic<uint64_t> steps_{0};
};

// The sample of this instant.
ClockSample clockSampleNow();
