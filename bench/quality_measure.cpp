// The measures of time, presence and quality, in process and with injected clocks, each a
// Markdown table (run by hand, not a test):
//
//   build/plain/bench/quality_measure            # every table, a second or two
//
// - clock: 10,000 stream reports with the clock unsynchronised, then synchronised, then
//   stepped back by 5 s: the share of messages marked "synced":false in each phase, and any
//   tag's ts that went back.
// - link: TagLinkWindow fed at known rates per tag with a jitter of ±20 % of the period:
//   rate_hz against the true rate.
// - counters: the simulator's report frames with its fault injector (--corrupt P, --garbage P)
//   through the frame reassembler: the CRC errors counted against the frames it broke.
// - filter: the simulator's tag paths (units of 1 mm on a 10 m area) with Gaussian noise and
//   1 % outliers, through the position filter: RMS error against the truth raw and filtered,
//   outliers that passed the gate, the lag at a constant speed, the time per update.
//
// The cost per frame with the filter on, counted by callgrind, comes from frame_path_count
// (modes on and filter); see bench/README.md.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "clock_trust.h"
#include "position_filter.h"
#include "serial_port.h"
#include "stream.h"
#include "tag_link.h"
#include "tag_stream.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
// Origin of the injected steady time: every table passes this plus an offset, so simulated minutes
// take no real waiting. The real steady clock is read only to time the filter's updates.
const Steady::time_point kStart = Steady::time_point(1000h);
// Wall time in milliseconds; the clock table moves it on by 10 for each 10 ms of steady time.
constexpr int64_t kWall = 1'780'000'000'000;

// One TagStream, one ClockTrust and one set of last timestamps serve all three phases, so the
// first messages after the step back are compared with those from before it.
void clockTable() {
    std::printf("\n### clock: %s\n\n", "20 tags, 10,000 reports per phase, 10 ms apart");
    std::printf("| phase | messages | marked synced:false | ts went back |\n|---|---|---|---|\n");
    // Captured by reference, so assigning it at the start of a phase changes what the trust's
    // kernel query answers from then on.
    bool kernel_synced = false;
    ClockTrust trust(ClockCheck::kernel, [&]() -> std::optional<KernelClockState> {
        return KernelClockState{kernel_synced, 0};
    });
    TagStream stream(TagStreamTiming{0ms, 5000ms});
    // Indexed directly by tag id 1 to 20, which leaves slot 0 unused. More tags in the loop below
    // would need a larger vector.
    std::vector<int64_t> last_ts(21, 0);
    Steady::time_point now = kStart;
    int64_t wall = kWall;
    const struct {
        const char* name;
        bool synced;
        int64_t step_ms;
    } phases[] = {
        {"unsynchronised", false, 0}, {"synchronised", true, 0}, {"stepped back 5 s", true, -5000}};
    for (const auto& phase : phases) {
        // The kernel's answer and the stepped wall time must be in place before observe(), the
        // only sample of a phase. The step moves the wall clock alone: in the last phase the
        // sample pairs a wall time 5 s lower with a steady time that has not gone back.
        kernel_synced = phase.synced;
        wall += phase.step_ms;
        trust.observe(ClockSample{wall, now});
        int messages = 0, marked = 0, back = 0;
        std::vector<TagStreamMessage> out;
        for (int k = 0; k < 10000; ++k) {
            // Both clocks advance together, so within a phase they do not drift. With 20 tags in
            // turn each tag reports every 200 ms, 500 times in the 100 s of a phase.
            now += 10ms;
            wall += 10;
            const int tag = k % 20 + 1;
            stream.report(tag, 1, 1, wall, now, trust.synchronised());
            // Emptied before each call so that a message of an earlier round cannot be counted
            // twice.
            out.clear();
            stream.due(now, out);
            for (const TagStreamMessage& m : out) {
                ++messages;
                // Matches the exact JSON text: a space after the colon or a renamed key in the
                // payload would make this count 0 without any error.
                marked += tagStreamPayload(m).find("\"synced\":false") != std::string::npos;
                // Compared before the stored value is replaced. An equal ts does not count, and
                // since the lower value is then stored, one fall counts once for a tag and not for
                // each later message.
                back += m.ts < last_ts[static_cast<std::size_t>(m.id)];
                last_ts[static_cast<std::size_t>(m.id)] = m.ts;
            }
        }
        std::printf("| %s | %d | %d (%.1f %%) | %d |\n", phase.name, messages, marked,
                    100.0 * marked / messages, back);
    }
    std::printf("\nclock steps counted: %llu\n", static_cast<unsigned long long>(trust.steps()));
}

void linkTable() {
    std::printf("\n### link: rate_hz over a 10 s window, 60 s of reports, jitter ±20 %%\n\n");
    std::printf("| true rate (Hz) | rate_hz | error | gap_max_ms |\n|---|---|---|---|\n");
    std::mt19937 rng(11);
    for (const double rate : {0.5, 1.0, 2.0, 5.0, 10.0, 30.0, 100.0}) {
        TagLinkWindow window(10s);
        const double period = 1.0 / rate;
        // Jitter is applied to the nominal time k * period and does not accumulate, so the true
        // mean rate holds. Neighbouring reports stay 0.6 to 1.4 periods apart and therefore in
        // order: at 10 Hz, 60 to 140 ms.
        std::uniform_real_distribution<double> jitter(-0.2 * period, 0.2 * period);
        double t = 0;
        Steady::time_point last{};
        // The condition tests the previous report's jittered time, so the last report fed is the
        // first at or after 60 s.
        for (int k = 0; t < 60.0; ++k) {
            t = k * period + jitter(rng);
            last = kStart +
                   std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(t));
            window.report(last);
        }
        // Evaluated at the last report's own time, so no trailing silence lowers the rate. The
        // dereference relies on figures() having a value; even at 0.5 Hz about five reports fall
        // within the 10 s.
        const TagLinkFigures f = *window.figures(last);
        std::printf("| %.1f | %.2f | %+.2f %% | %lld |\n", rate, f.rate_hz,
                    100.0 * (f.rate_hz - rate) / rate, static_cast<long long>(f.gap_max_ms));
    }
}

void countersTable() {
    std::printf("\n### counters: 20,000 report frames of the simulator with its faults\n\n");
    std::printf(
        "| --corrupt | --garbage | frames broken | crc_errors | frames delivered | "
        "dropped_bytes |\n|---|---|---|---|---|---|\n");
    // Each row gets a new injector, noise generator and reassembler with the same seeds, so rows
    // differ by their two probabilities and a repeated run gives the same counts.
    for (const auto& [corrupt, garbage] : std::vector<std::pair<double, double>>{
             {0.0, 0.0}, {0.01, 0.0}, {0.1, 0.0}, {0.3, 0.0}, {0.0, 0.05}, {0.05, 0.05}}) {
        sim::Options options;
        options.corrupt = corrupt;
        options.garbage = garbage;
        sim::FaultInjector faults(options, 20270103);
        std::mt19937 noise(5);
        FrameReassembler reassembler;
        uint64_t broken = 0, delivered = 0;
        const auto count = [&](const std::vector<uint8_t>&) { ++delivered; };
        for (int k = 0; k < 20000; ++k) {
            sim::Bytes frame =
                sim::reportFrame(static_cast<uint16_t>(k), k % 20 + 1,
                                 static_cast<uint16_t>(k % 9000), static_cast<uint16_t>(k % 7000));
            // Junk goes in ahead of the frame, 1 to 8 random bytes, and is not added to the broken
            // count: that column holds only frames altered on purpose.
            if (faults.garbage()) {
                sim::Bytes junk(std::uniform_int_distribution<int>(1, 8)(noise));
                for (auto& b : junk) {
                    b = static_cast<uint8_t>(noise());
                }
                reassembler.feed(junk.data(), junk.size(), count);
            }
            if (faults.corrupt()) {
                faults.corruptBody(frame);
                ++broken;
            }
            reassembler.feed(frame.data(), frame.size(), count);
        }
        // Must come before the counters are read, as the reassembler may still hold bytes after
        // the last frame. It gets the same callback, so a frame released here would count as
        // delivered.
        reassembler.flushStalled(count);
        std::printf("| %.2f | %.2f | %llu | %llu | %llu | %llu |\n", corrupt, garbage,
                    static_cast<unsigned long long>(broken),
                    static_cast<unsigned long long>(reassembler.crcErrors()),
                    static_cast<unsigned long long>(delivered),
                    static_cast<unsigned long long>(reassembler.droppedBytes()));
    }
}

void filterTable() {
    std::printf(
        "\n### filter: the simulator's paths at 10 reports/s per tag, 1 %% outliers "
        "(2 to 5 m away), max speed 3000 units/s\n\n");
    std::printf(
        "| gains α β γ | noise σ (units) | tags × reports | RMS raw | RMS filtered | lower by | "
        "outliers | passed the gate | good reports rejected | ns per update |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    const std::vector<int> tags{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const sim::TagPaths paths(tags, 10000);
    // The defaults, and the constant-velocity gains they replaced (for the comparison).
    const FilterSettings defaults{3000};
    // After the maximum speed come α, β and γ; a γ of 0 switches the acceleration term off.
    const FilterSettings constant_velocity{3000, 0.4, 0.1, 0};
    for (const FilterSettings& settings : {defaults, constant_velocity}) {
        for (const double sigma : {10.0, 20.0, 30.0, 60.0, 100.0, 150.0}) {
            // Reseeded for every row, and the draws do not depend on the filter's output, so both
            // sets of gains meet identical noise and outliers and their rows can be compared
            // directly.
            std::mt19937 rng(3);
            std::normal_distribution<double> noise(0, sigma);
            std::uniform_real_distribution<double> uniform(0, 1);
            double raw_sq = 0, filtered_sq = 0;
            long samples = 0, outliers = 0, passed = 0, wrongly = 0;
            std::chrono::nanoseconds spent{0};
            const int reports = 6000;
            for (std::size_t i = 0; i < paths.size(); ++i) {
                PositionFilter filter(settings);
                for (int k = 0; k < reports; ++k) {
                    const double t = k * 0.1;
                    const auto [tx, ty] = paths.position(i, t);
                    double x = tx + noise(rng), y = ty + noise(rng);
                    const bool outlier = uniform(rng) < 0.01;
                    if (outlier) {
                        const double angle = uniform(rng) * 2 * M_PI;
                        // A uniform draw of 0.5 gives 2000 + 1500 = 3500 units. Even the nearest
                        // outlier lies far beyond the 300 units that 3000 units/s allows in the
                        // 0.1 s between reports.
                        const double distance = 2000 + 3000 * uniform(rng);
                        x += distance * std::cos(angle);
                        y += distance * std::sin(angle);
                        ++outliers;
                    }
                    // Only update() lies between the two clock readings; making the path and the
                    // noise is left out of the time.
                    const auto began = Steady::now();
                    const PositionFilter::Output out =
                        filter.update(x, y, kStart + std::chrono::milliseconds(100 * k));
                    spent += Steady::now() - began;
                    passed += outlier && !out.rejected;
                    wrongly += !outlier && out.rejected;
                    // The first 50 reports are 5 s per tag. An outlier's own error is skipped, but
                    // the harm it does to the filter still shows in the good reports after it.
                    if (k >= 50 && !outlier) {  // settled; the outliers' raw error is not noise
                        // The error is the distance in the plane, both axes together, so the raw
                        // RMS comes out near σ·√2: about 14.1 for σ = 10.
                        raw_sq += std::pow(x - tx, 2) + std::pow(y - ty, 2);
                        filtered_sq += std::pow(out.x - tx, 2) + std::pow(out.y - ty, 2);
                        ++samples;
                    }
                }
            }
            const double raw = std::sqrt(raw_sq / samples),
                         filtered = std::sqrt(filtered_sq / samples);
            std::printf(
                "| %.2g %.2g %.2g | %.0f | %zu × %d | %.1f | %.1f | %.1f %% | %ld | %ld | %ld | "
                "%.0f |\n",
                settings.alpha, settings.beta, settings.gamma, sigma, paths.size(), reports, raw,
                filtered, 100 * (1 - filtered / raw), outliers, passed, wrongly,
                static_cast<double>(spent.count()) / (static_cast<double>(paths.size()) * reports));
        }
    }

    // The price of the acceleration term: a tag at a walking pace that stops dead.
    std::printf("\n### filter after a sudden stop from 1500 units/s (no noise)\n\n");
    std::printf(
        "| gains α β γ | largest overshoot (units) | reports until within 50 units | "
        "within 10 units |\n|---|---|---|---|\n");
    for (const FilterSettings& settings : {defaults, constant_velocity}) {
        PositionFilter filter(settings);
        const int stop_at = 100;
        double overshoot = 0;
        int settled = -1, near = -1;
        for (int k = 0; k <= 300; ++k) {
            // 150 units per 0.1 s report is 1500 units/s; from k = 100 the truth rests at 15,100
            // while 200 more reports arrive.
            const double truth = 100 + 150.0 * std::min(k, stop_at);
            const PositionFilter::Output out =
                filter.update(truth, 500, kStart + std::chrono::milliseconds(100 * k));
            if (k > stop_at) {
                overshoot = std::max(overshoot, out.x - truth);
                // Holds the first report since which the error has stayed within 10 units.
                // Entering at report 5, leaving at 8 and returning at 20 gives 20; -1 in the table
                // means it was outside at the end.
                if (std::fabs(out.x - truth) > 10) {
                    settled = -1;
                } else if (settled < 0) {
                    settled = k - stop_at;
                }
                if (std::fabs(out.x - truth) > 50) {
                    near = -1;
                } else if (near < 0) {
                    near = k - stop_at;
                }
            }
        }
        std::printf("| %.2g %.2g %.2g | %.0f | %d | %d |\n", settings.alpha, settings.beta,
                    settings.gamma, overshoot, near, settled);
    }

    std::printf("\n### filter lag at a constant speed (no noise), after settling\n\n");
    std::printf(
        "| speed (units/s) | report spacing (units) | filtered behind the truth "
        "(units) | in reports |\n|---|---|---|---|\n");
    // All speeds stay below the 3000 units/s limit: the fastest moves 250 units per report, where
    // 300 are allowed.
    for (const double speed : {100.0, 1000.0, 2500.0}) {
        PositionFilter filter(FilterSettings{3000});
        double behind = 0;
        for (int k = 0; k <= 300; ++k) {
            const double truth = 100 + speed * 0.1 * k;
            const PositionFilter::Output out =
                filter.update(truth, 500, kStart + std::chrono::milliseconds(100 * k));
            // Overwritten on each round, so the table shows the lag at the last report, 30 s in. A
            // negative value would mean the filter runs ahead of the truth.
            behind = truth - out.x;
        }
        // Dividing by the spacing turns units into reports: 5 units behind at 100 units/s, 10
        // units per report, would read 0.5.
        std::printf("| %.0f | %.0f | %.4f | %.5f |\n", speed, speed * 0.1, behind,
                    behind / (speed * 0.1));
    }
}

}  // namespace

// The tables share no changing state, so any of them can be run alone or reordered. The exit
// status is 0 whatever the figures say; judging them is left to the reader.
int main() {
    std::printf("## quality_measure\n");
    clockTable();
    linkTable();
    countersTable();
    filterTable();
    return 0;
}
