#pragma once

// The health figures as a Prometheus text file (GATEWAY_METRICS_FILE) for node_exporter's
// textfile collector: the same facts as the health message of the same instant, rendered in the
// text exposition format (every family with # HELP and # TYPE, counters as counters named
// ..._total), and written whole or not at all: a temporary file next to it renamed over it, so
// that a scrape never reads half a file. No timestamps: the collector refuses them.
//
// A figure the health message gains is one line in metricsText:
//   out.gauge("positioning_gateway_clock_synced", "1 while the system clock is synchronised",
//             synced ? 1 : 0);
//   out.counter("positioning_gateway_clock_steps_total", "Steps of the system clock", steps);
// and a figure per tag one family and a sample per tag:
//   out.family("positioning_gateway_tag_rate_hz", MetricType::gauge, "Reports per second");
//   for (...) out.sample(MetricsText::decimal(rate), {{"tag", std::to_string(tag)}});

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "file_operations.h"
#include "health_report.h"

enum class MetricType { counter, gauge };

// The text of one exposition, family after family.
class MetricsText {
  public:
    using Label = std::pair<std::string_view, std::string>;

    // Starts a family: its # HELP and # TYPE lines.
    void family(std::string_view name, MetricType type, std::string_view help);
    // A sample of the family last started, with its labels (values escaped).
    void sample(const std::string& value, std::initializer_list<Label> labels = {});

    // A family of one sample without labels.
    void gauge(std::string_view name, std::string_view help, int64_t value);
    void gaugeText(std::string_view name, std::string_view help, const std::string& value);
    void counter(std::string_view name, std::string_view help, uint64_t value);

    // Milliseconds as seconds, exactly: 1234 -> "1.234", 60000 -> "60".
    static std::string seconds(int64_t ms);
    // A decimal number as Prometheus reads it ("NaN", "+Inf" for those).
    static std::string decimal(double value);

    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::string family_;
};

// The exposition of the health facts; `device_id` labels the info metric.
std::string metricsText(const HealthFacts& facts, const std::string& device_id);

// Writes `text` to `path` whole: a temporary file in the same directory (mode 0644, readable by
// the collector's user whatever the umask), renamed over `path`.
WriteResult writeMetricsFile(const std::string& path, const std::string& text);

// The result in words, naming the file of the step that failed; empty when the write worked.
std::string describeMetricsWrite(const WriteResult& result, const std::string& path);
