#pragma once

// Whether a reboot command may reboot the board now: the site may have switched the command
// off (GATEWAY_REBOOT_COMMAND=off), and reboots come at most one per interval
// (GATEWAY_REBOOT_MIN_INTERVAL_S), across boots when the time of the last one is kept in a file
// (GATEWAY_REBOOT_STAMP_FILE). Without the bound anyone who may publish on the command topic
// keeps the board rebooting. The decision is a pure rule on wall-clock seconds (the interval
// spans boots, where a steady clock starts again); RebootGate applies it with its file and says
// each refusal in a line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "file_operations.h"

struct RebootPolicy {
    bool enabled = true;
    std::chrono::seconds min_interval{0};  // 0: no bound
};

enum class RebootDecision {
    allowed,
    switched_off,  // GATEWAY_REBOOT_COMMAND=off
    too_soon,      // the last reboot was less than the interval ago
};

struct RebootVerdict {
    RebootDecision decision = RebootDecision::allowed;
    std::chrono::seconds wait{0};  // too_soon: how long until the next one may come
    // The time to keep as the last reboot's: `now` when allowed, and `now` too when the clock
    // stands before the kept time (it was set back, or the board booted with a clock behind):
    // the bound then counts from now, refused once, rather than for as long as the clock lags.
    std::optional<std::int64_t> keep;
};

// `last`: the last reboot's time in seconds since the epoch, if one is known.
RebootVerdict decide_reboot(const RebootPolicy& policy, std::optional<std::int64_t> last,
                            std::int64_t now);

// The stamp file's text: decimal seconds since the epoch and a line end. A file that holds
// anything else holds no time.
std::string render_reboot_stamp(std::int64_t seconds);
std::optional<std::int64_t> parse_reboot_stamp(const std::string& content);

// The line of a refusal under `policy`; empty when the reboot is allowed.
std::string describe(const RebootVerdict& verdict, const RebootPolicy& policy);

class RebootGate {
  public:
    using WallClock = std::function<std::int64_t()>;  // seconds since the epoch
    using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;
    using WriteFile =
        std::function<WriteResult(const std::string& path, const std::string& content)>;

    // `stamp_file` empty: the last reboot's time is kept in memory only.
    RebootGate(RebootPolicy policy, std::string stamp_file, WallClock now = system_seconds,
               ReadFile read_file = read_stamp_file, WriteFile write_file = {});

    // Whether the reboot may go ahead (its time kept first, so that a board that goes down
    // before the file is written cannot start a second one early); describe() gives the line
    // of a refusal. A stamp file that cannot be written is said here, in a line of its own.
    RebootVerdict admit();
    const RebootPolicy& policy() const { return policy_; }

    static std::int64_t system_seconds();
    static std::optional<std::string> read_stamp_file(const std::string& path);

  private:
    const RebootPolicy policy_;
    const std::string stamp_file_;
    const WallClock now_;
    const ReadFile read_file_;
    const WriteFile write_file_;
    std::mutex mutex_;
    std::optional<std::int64_t> last_;  // what this process kept
};
