// What the metrics file costs the gateway: rendering the health facts in Prometheus's text
// format and replacing the file (temporary file renamed), once per health interval. The table
// gives the time of one write and the share of one core it takes at a 10 s interval.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "metrics_file.h"

namespace {

HealthFacts facts() {
    HealthFacts f;
    f.version = "1.2.0";
    f.wall_ms = 1767225600123;
    f.uptime = std::chrono::milliseconds(86400000);
    f.connected_for = std::chrono::milliseconds(3600000);
    f.serial = SerialStatus::streaming;
    f.last_report_age = std::chrono::milliseconds(42);
    f.tags_seen = 20;
    f.tags_present = 18;
    f.rss_kb = 9000;
    f.counts.reports = 123456789;
    f.counts.answered = 987654;
    return f;
}

void MetricsTextOnly(benchmark::State& state) {
    const HealthFacts f = facts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(metricsText(f, "gw-bench"));
    }
}
BENCHMARK(MetricsTextOnly);

// The whole write, on the file system of the temporary directory.
void MetricsFileWrite(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("metrics-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "positioning_gateway.prom").string();
    const HealthFacts f = facts();
    const std::clock_t started = std::clock();  // user and system time of the process
    for (auto _ : state) {
        if (!writeMetricsFile(path, metricsText(f, "gw-bench")).ok()) {
            state.SkipWithError("the file could not be written");
            break;
        }
    }
    const double cpu_per_write =
        static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // One write per 10 s interval, in per cent of one core.
    state.counters["cpu_us_per_write"] = cpu_per_write * 1e6;
    state.counters["core_pct_at_10s"] = cpu_per_write / 10.0 * 100.0;
    std::filesystem::remove_all(dir);
}
BENCHMARK(MetricsFileWrite);

}  // namespace
