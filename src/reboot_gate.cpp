/*
 * Decides whether a reboot command may run, keeping a minimum interval that also holds across
 * restarts of the process. RebootGate::admit takes the later of the time in memory and the time in
 * the stamp file, lets decide_reboot judge it, and stores the time the verdict asks to keep. The
 * stamp is written before admit returns, so it precedes any reboot the caller then begins.
 */
#include "reboot_gate.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "console_line.h"
#include "file_operations.h"

// Touches no clock or file. keep is set when the caller has to store a new time; without it the
// old one stays.
RebootVerdict decide_reboot(const RebootPolicy& policy, std::optional<std::int64_t> last,
                            std::int64_t now) {
    RebootVerdict verdict;
    if (!policy.enabled) {
        verdict.decision = RebootDecision::switched_off;
        return verdict;
    }
    const std::int64_t interval = policy.min_interval.count();
    if (interval == 0 || !last) {
        verdict.keep = now;
        return verdict;
    }
    // The clock was set back. Keeping now restarts the interval on the new clock instead of
    // refusing until the old time is reached: with last 5000, now 1000 and interval 300, a command
    // passes from 1300 on.
    if (now < *last) {
        verdict.decision = RebootDecision::too_soon;
        verdict.wait = policy.min_interval;
        verdict.keep = now;
        return verdict;
    }
    // With last 1000 and interval 300, a command at 1100 waits 200 and one at 1300 passes. keep
    // stays unset, so refused commands do not lengthen the wait.
    if (now - *last < interval) {
        verdict.decision = RebootDecision::too_soon;
        verdict.wait = std::chrono::seconds(interval - (now - *last));
        return verdict;
    }
    verdict.keep = now;
    return verdict;
}

std::string render_reboot_stamp(std::int64_t seconds) {
    return std::to_string(seconds) + "\n";
}

// Takes digits with at most one newline behind them; a sign, a space or an empty text gives no
// time.
std::optional<std::int64_t> parse_reboot_stamp(const std::string& content) {
    std::string text = content;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // Eighteen digits always fit 64 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

std::int64_t RebootGate::system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> RebootGate::read_stamp_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string content;
    // 64 bytes are plenty, as the parser refuses more than 18 digits; a large file is never read
    // whole. A shorter file ends the read early, and gcount gives its real length.
    content.resize(64);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

RebootGate::RebootGate(RebootPolicy policy, std::string stamp_file, WallClock now,
                       ReadFile read_file, WriteFile write_file)
    : policy_(policy),
      stamp_file_(std::move(stamp_file)),
      now_(std::move(now)),
      read_file_(std::move(read_file)),
      write_file_(write_file ? std::move(write_file) : WriteFile(write_file_atomically)) {}

RebootVerdict RebootGate::admit() {
    // Held through reading and writing the file, so two commands cannot both pass on the same old
    // time.
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::int64_t> last = last_;
    if (!stamp_file_.empty() && policy_.enabled && policy_.min_interval.count() > 0) {
        if (const std::optional<std::string> content = read_file_(stamp_file_)) {
            const std::optional<std::int64_t> kept = parse_reboot_stamp(*content);
            // A missing or malformed stamp counts as none, and an older one, as after a failed
            // write, does not replace the time in memory.
            if (kept && (!last || *kept > *last)) {
                last = kept;
            }
        }
    }
    const RebootVerdict verdict = decide_reboot(policy_, last, now_());
    if (verdict.keep) {
        last_ = verdict.keep;
        if (!stamp_file_.empty() && policy_.min_interval.count() > 0) {
            const WriteResult result = write_file_(stamp_file_, render_reboot_stamp(*verdict.keep));
            if (!result.ok()) {
                // The bound still holds for this process; a boot that follows may allow the
                // next command early.
                print_error("错误：重启时间文件 ", quoted_for_log(stamp_file_, 300), " 未能写入（",
                            describe(result), "）。");
            }
        }
    }
    return verdict;
}

std::string describe(const RebootVerdict& verdict, const RebootPolicy& policy) {
    switch (verdict.decision) {
        case RebootDecision::allowed:
            return "";
        case RebootDecision::switched_off:
            return "警告：重启指令已关闭（GATEWAY_REBOOT_COMMAND=off），不予执行。";
        case RebootDecision::too_soon: {
            std::ostringstream line;
            line << "警告：距上次重启不足 " << policy.min_interval.count()
                 << " 秒（GATEWAY_REBOOT_MIN_INTERVAL_S），本条重启指令不予执行；"
                 << verdict.wait.count() << " 秒后才可再次重启。";
            return line.str();
        }
    }
    return "";
}
