/*
 * Renders the gateway's health figures in the Prometheus text format and puts the text in place of
 * a file. One MetricsText buffer collects everything: family writes the heading and remembers the
 * name, and sample appends lines under that name, so a family must be opened before its samples.
 * Facts that are not set leave their metrics out instead of showing a zero. The writer fills a
 * temporary file beside the target and renames it; its result carries a problem and an errno,
 * which describeMetricsWrite turns into words.
 */
#include "metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A label value stands between double quotes, so a quote, a backslash or a newline in it would end
// the value or the line early. For example a"b becomes a\"b.
std::string escaped_label(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Help text is not quoted in the format, so unlike a label value it keeps its double quotes; a raw
// newline would still break the heading in two.
std::string escaped_help(std::string_view help) {
    std::string out;
    for (const char c : help) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// The name is copied into family_ because later samples need it after the caller's view may be
// gone. Names are written unescaped and must already be valid metric names.
void MetricsText::family(std::string_view name, MetricType type, std::string_view help) {
    family_ = std::string(name);
    text_ += "# HELP " + family_ + " " + escaped_help(help) + "\n";
    text_ += "# TYPE " + family_ + (type == MetricType::counter ? " counter\n" : " gauge\n");
}

// Appends one line for the family opened last, such as name{tag="7"} 1.5. Without labels the
// braces are left out. The value goes in as it stands, so the caller formats it.
void MetricsText::sample(const std::string& value, std::initializer_list<Label> labels) {
    text_ += family_;
    if (labels.size() != 0) {
        text_.push_back('{');
        bool first = true;
        for (const Label& label : labels) {
            text_ += (first ? "" : ",") + std::string(label.first) + "=\"" +
                     escaped_label(label.second) + "\"";
            first = false;
        }
        text_.push_back('}');
    }
    text_ += " " + value + "\n";
}

void MetricsText::gauge(std::string_view name, std::string_view help, int64_t value) {
    gaugeText(name, help, std::to_string(value));
}

void MetricsText::gaugeText(std::string_view name, std::string_view help,
                            const std::string& value) {
    family(name, MetricType::gauge, help);
    sample(value);
}

void MetricsText::counter(std::string_view name, std::string_view help, uint64_t value) {
    family(name, MetricType::counter, help);
    sample(std::to_string(value));
}

// Turns milliseconds into decimal seconds with integers only, so no rounding creeps in: 1500 gives
// 1.5, -250 gives -0.25 and 2000 gives 2 without a point.
std::string MetricsText::seconds(int64_t ms) {
    const bool negative = ms < 0;
    // Negating the smallest int64_t would overflow. Adding 1 before the negation and giving it
    // back in unsigned arithmetic covers that value too.
    const uint64_t magnitude =
        negative ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000);
    if (magnitude % 1000 != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: for 1050 ms the rest is 50, which
        // becomes 1050, then 050 after the cut, then 05, giving 1.05.
        std::string fraction = std::to_string(1000 + magnitude % 1000).substr(1);
        // The rest is not zero here, so a digit other than 0 is found and the fraction cannot end
        // up empty.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}

// Not-a-number and the infinities get the spellings Prometheus reads, not printf's. Other values
// keep six significant digits: 12.3456789 becomes 12.3457.
std::string MetricsText::decimal(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

std::string metricsText(const HealthFacts& facts, const std::string& device_id) {
    const GatewayCounts& c = facts.counts;
    MetricsText out;
    out.family("positioning_gateway_info", MetricType::gauge,
               "The gateway's version and device identifier (always 1)");
    out.sample("1", {{"version", facts.version}, {"device_id", device_id}});
    out.gaugeText("positioning_gateway_health_timestamp_seconds",
                  "Wall-clock time of these figures (the health message's ts)",
                  MetricsText::seconds(facts.wall_ms));
    // Dividing and multiplying by 1000 cuts the milliseconds off, so 61234 is shown as 61 and not
    // 61.234.
    out.gaugeText("positioning_gateway_uptime_seconds", "Seconds since the gateway started",
                  MetricsText::seconds(facts.uptime.count() / 1000 * 1000));

    out.gauge("positioning_gateway_broker_connected", "1 while connected to a broker",
              facts.connected_for ? 1 : 0);
    // While disconnected there is no duration to give, so the metric is absent; the gauge above
    // still says 0.
    if (facts.connected_for) {
        out.gaugeText("positioning_gateway_broker_connected_seconds",
                      "Seconds since the current broker connection was made",
                      MetricsText::seconds(facts.connected_for->count() / 1000 * 1000));
    }
    out.counter("positioning_gateway_broker_connections_total", "Successful broker connections",
                c.connections);
    out.counter("positioning_gateway_broker_losses_total", "Broker connections lost", c.losses);

    out.family("positioning_gateway_serial_state", MetricType::gauge,
               "The serial line's state: 1 for the current one");
    // Each listed state gets a sample, and the one equal to facts.serial reads 1. A state added to
    // SerialStatus must be added here too, or all samples read 0 while it is current.
    for (const SerialStatus state :
         {SerialStatus::opening, SerialStatus::streaming, SerialStatus::silent, SerialStatus::lost,
          SerialStatus::stopped}) {
        out.sample(state == facts.serial ? "1" : "0", {{"state", serialStatusName(state)}});
    }
    out.counter("positioning_gateway_serial_reports_total", "Report frames stored", c.reports);
    out.counter("positioning_gateway_serial_crc_errors_total", "Frames dropped for a bad CRC",
                c.crc_errors);
    out.counter("positioning_gateway_serial_dropped_bytes_total",
                "Bytes skipped to find a frame start", c.dropped_bytes);
    out.counter("positioning_gateway_serial_cut_frames_total",
                "Frames cut short by a pause on the line", c.cut_frames);
    out.counter("positioning_gateway_serial_reopens_total",
                "Times the serial port was opened again after a loss", c.reopens);
    // This age keeps its milliseconds, unlike the uptime and connection times above.
    if (facts.last_report_age) {
        out.gaugeText("positioning_gateway_serial_last_report_age_seconds",
                      "Seconds since the last report frame was stored",
                      MetricsText::seconds(facts.last_report_age->count()));
    }

    out.counter("positioning_gateway_requests_answered_total", "Position messages published",
                c.answered);
    out.counter("positioning_gateway_requests_refused_total",
                "Requests and commands refused by a rule", c.refused);
    out.counter("positioning_gateway_requests_oversized_total", "Messages dropped for their size",
                c.oversized);

    out.gauge("positioning_gateway_tags_seen", "Tags that have reported since the start",
              facts.tags_seen);
    out.gauge("positioning_gateway_tags_present", "Tags that reported within the absence time",
              facts.tags_present);
    out.gauge("positioning_gateway_bindings", "Bound application topics",
              static_cast<int64_t>(c.bindings));
    // The figure arrives in units of 1024 bytes: 2048 becomes 2097152.
    out.gauge("positioning_gateway_resident_memory_bytes", "Resident memory of the process",
              static_cast<int64_t>(facts.rss_kb * 1024));

    if (facts.clock) {
        out.gauge("positioning_gateway_clock_synced",
                  "1 while the system clock is synchronised (the kernel says so)",
                  facts.clock->synced ? 1 : 0);
        out.counter("positioning_gateway_clock_steps_total", "Steps of the system clock",
                    facts.clock->steps);
    }
    // An empty map is skipped like an unset one, so no heading is written without samples. The map
    // is walked once per metric because the format wants the samples of a family together under
    // its heading.
    if (facts.links && !facts.links->empty()) {
        out.family("positioning_gateway_tag_rate_hz", MetricType::gauge,
                   "A tag's reports per second over the link window");
        for (const auto& [tag, figures] : *facts.links) {
            out.sample(MetricsText::decimal(figures.rate_hz), {{"tag", std::to_string(tag)}});
        }
        out.family("positioning_gateway_tag_gap_max_seconds", MetricType::gauge,
                   "A tag's longest gap between reports in the link window");
        for (const auto& [tag, figures] : *facts.links) {
            out.sample(MetricsText::seconds(figures.gap_max_ms), {{"tag", std::to_string(tag)}});
        }
        out.family("positioning_gateway_tag_last_report_age_seconds", MetricType::gauge,
                   "Seconds since a tag's last report");
        for (const auto& [tag, figures] : *facts.links) {
            out.sample(MetricsText::seconds(figures.age_ms), {{"tag", std::to_string(tag)}});
        }
    }
    if (facts.filter_rejected && !facts.filter_rejected->empty()) {
        out.family("positioning_gateway_tag_filter_rejected_total", MetricType::counter,
                   "A tag's reports the position filter rejected as jumps");
        for (const auto& [tag, count] : *facts.filter_rejected) {
            out.sample(std::to_string(count), {{"tag", std::to_string(tag)}});
        }
    }
    if (facts.zone_replay) {
        out.gauge("positioning_gateway_zone_events_held",
                  "Zone events kept for the broker's return",
                  static_cast<int64_t>(facts.zone_replay->held));
        out.counter("positioning_gateway_zone_events_dropped_total",
                    "Zone events an outage dropped (the oldest first)", facts.zone_replay->dropped);
    }
    return out.text();
}

// Gives an empty string for success. Other messages name the file the step worked on: the
// temporary one up to the writing, the target for the rename. The suffix must match the one in
// writeMetricsFile.
std::string describeMetricsWrite(const WriteResult& result, const std::string& path) {
    // Not a *.prom name: the collector never reads the file while it is being written.
    const std::string temporary = path + ".tmp";
    const auto with_error = [&](const char* what, const std::string& file) {
        return std::string(what) + " " + file + ": " + std::strerror(result.error);
    };
    switch (result.problem) {
        case WriteProblem::none:
            return "";
        case WriteProblem::cannot_create:
            return with_error("cannot create", temporary);
        case WriteProblem::cannot_set_mode:
            return with_error("cannot set the mode of", temporary);
        case WriteProblem::cannot_write:
        case WriteProblem::cannot_flush:
            return with_error("cannot write", temporary);
        case WriteProblem::cannot_replace:
            return with_error("cannot rename over", path);
    }
    // Reached only with a value that no case above lists.
    return "";
}

// A reader of path finds either the previous text or the whole new one. On failure the target
// keeps its old content, and a temporary file that was opened is unlinked.
WriteResult writeMetricsFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    // O_TRUNC empties a temporary file left by an interrupted run, and O_CLOEXEC keeps the
    // descriptor out of programs the process executes.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return {WriteProblem::cannot_create, errno};
    }
    const auto fail = [&](WriteProblem problem) {
        // errno is saved first, since close and unlink may overwrite it.
        const WriteResult result{problem, errno};
        ::close(fd);
        ::unlink(temporary.c_str());
        return result;
    };
    // The service's umask would leave it to its own user; node_exporter runs as another.
    if (::fchmod(fd, 0644) != 0) {
        return fail(WriteProblem::cannot_set_mode);
    }
    std::size_t written = 0;
    // One write may take only part of the text, so the loop goes on from what was accepted. Empty
    // text skips it and yields an empty file.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A signal interrupted the call before anything was written; the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure as well: without progress the loop would never end.
        if (n <= 0) {
            return fail(WriteProblem::cannot_write);
        }
        written += static_cast<std::size_t>(n);
    }
    // A delayed write error can surface at close, so it is checked before the old file is
    // replaced. The fail helper is not used from here on because it would close the descriptor a
    // second time.
    if (::close(fd) != 0) {
        const WriteResult result{WriteProblem::cannot_write, errno};
        ::unlink(temporary.c_str());
        return result;
    }
    // The temporary file lies in the target's directory, so the rename can replace the target in
    // one step.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const WriteResult result{WriteProblem::cannot_replace, errno};
        ::unlink(temporary.c_str());
        return result;
    }
    return {};
}
