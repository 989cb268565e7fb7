/*
 * Checks the limit on how often a reboot command is obeyed. decide_reboot works on plain values,
 * namely the policy, the kept time and the present time in seconds, so its table needs neither
 * clock nor file. The stamp functions turn the kept time into text and back. RebootGate joins
 * these and reaches the clock and the file through functions handed to it, which lets the last
 * test play several processes over one stored stamp.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "reboot_gate.h"

namespace {

using namespace std::chrono_literals;

// An empty last means that no reboot time is kept. wait is how long until a reboot is allowed, and
// an empty keep means that the stored time stays as it is.
struct DecisionCase {
    RebootPolicy policy;
    std::optional<std::int64_t> last;
    std::int64_t now;
    RebootDecision decision;
    std::chrono::seconds wait;
    std::optional<std::int64_t> keep;
};

TEST(RebootGate, TheDecisionTable) {
    const RebootPolicy off{false, 600s};
    const RebootPolicy every_600{true, 600s};
    const RebootPolicy unbounded{true, 0s};
    // The bound is inclusive: with 1000 kept and 600 s asked, 1599 leaves 1 s to wait and 1600 is
    // allowed. A policy that is off refuses before any time is looked at, and one with a zero
    // interval still keeps the time. With 5000 kept at time 1000, keeping the old value would
    // block reboots until 5600, so the present time replaces it.
    const DecisionCase cases[] = {
        {off, std::nullopt, 1000, RebootDecision::switched_off, 0s, std::nullopt},
        {off, 1, 100000, RebootDecision::switched_off, 0s, std::nullopt},
        {unbounded, 999, 1000, RebootDecision::allowed, 0s, 1000},
        {every_600, std::nullopt, 1000, RebootDecision::allowed, 0s, 1000},
        {every_600, 1000, 1000, RebootDecision::too_soon, 600s, std::nullopt},
        {every_600, 1000, 1599, RebootDecision::too_soon, 1s, std::nullopt},
        {every_600, 1000, 1600, RebootDecision::allowed, 0s, 1600},
        // The clock stands before the kept time: refused, and the bound counts from now.
        {every_600, 5000, 1000, RebootDecision::too_soon, 600s, 1000},
    };
    for (const DecisionCase& c : cases) {
        const RebootVerdict verdict = decide_reboot(c.policy, c.last, c.now);
        EXPECT_EQ(verdict.decision, c.decision) << c.now;
        EXPECT_EQ(verdict.wait, c.wait) << c.now;
        EXPECT_EQ(verdict.keep, c.keep) << c.now;
    }
}

// One closing newline is optional. A sign, a blank, a letter, a second newline or a number beyond
// the int64 range gives nullopt, so a damaged stamp is never read as a wrong time.
TEST(RebootGate, TheStampIsDecimalSecondsAndNothingElse) {
    EXPECT_EQ(render_reboot_stamp(1767225600), "1767225600\n");
    EXPECT_EQ(parse_reboot_stamp("1767225600\n"), 1767225600);
    EXPECT_EQ(parse_reboot_stamp("42"), 42);
    for (const std::string bad :
         {"", "\n", "-5\n", "12a\n", " 12\n", "12\n\n", "9999999999999999999\n"}) {
        EXPECT_EQ(parse_reboot_stamp(bad), std::nullopt) << bad;
    }
}

// The gate over a file kept in a map and a clock the test sets: one reboot per interval, across
// a new process (a boot) that reads the file.
TEST(RebootGate, OneRebootPerIntervalAcrossBootsAndALineForEachRefusal) {
    std::map<std::string, std::string> files;
    std::int64_t now = 10000;
    // The lambdas hold files and now by reference, so gates built one after another share the
    // stored stamp and the clock but nothing else.
    const auto make_gate = [&](RebootPolicy policy) {
        return RebootGate(
            policy, "/state/last-reboot", [&] { return now; },
            [&](const std::string& path) -> std::optional<std::string> {
                const auto it = files.find(path);
                return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            [&](const std::string& path, const std::string& content) {
                files[path] = content;
                return WriteResult{};
            });
    };
    {
        RebootGate gate = make_gate({true, 600s});
        EXPECT_EQ(gate.admit().decision, RebootDecision::allowed);
        EXPECT_EQ(files["/state/last-reboot"], "10000\n");
        now += 10;
        // 10 s have passed since the stamp 10000, which leaves the 590 s named in the line.
        const RebootVerdict refusal = gate.admit();
        ASSERT_EQ(refusal.decision, RebootDecision::too_soon);
        EXPECT_EQ(
            describe(refusal, gate.policy()),
            "警告：距上次重启不足 600 秒（GATEWAY_REBOOT_MIN_INTERVAL_S），本条重启指令不予执行"
            "；590 秒后才可再次重启。");
    }
    now += 60;  // the board came back: a new process, the file kept
    {
        RebootGate gate = make_gate({true, 600s});
        // The time is 10070, only 70 s after the stamp. This gate has admitted nothing itself, so
        // the refusal can come only from the stored file.
        EXPECT_NE(gate.admit().decision, RebootDecision::allowed);
        // Exactly 600 s after the stamp: the refusals at 10010 and 10070 did not push the time
        // back.
        now = 10600;
        const RebootVerdict allowed = gate.admit();
        EXPECT_EQ(allowed.decision, RebootDecision::allowed);
        EXPECT_EQ(describe(allowed, gate.policy()), "");
        EXPECT_EQ(files["/state/last-reboot"], "10600\n");
    }
    {
        RebootGate gate = make_gate({false, 600s});
        // Far beyond the interval, so only the switch can be the reason for this refusal.
        now += 100000;
        EXPECT_EQ(describe(gate.admit(), gate.policy()),
                  "警告：重启指令已关闭（GATEWAY_REBOOT_COMMAND=off），不予执行。");
        EXPECT_EQ(files["/state/last-reboot"], "10600\n");  // nothing kept for a refusal
    }
}

}  // namespace
