/*
 * Turns the gateway's counters and states into a JSON health message and a one-line summary, and
 * sends the message at intervals. In HealthReporter, tick() waits for the interval and
 * publishNow() does not; both go through publishLocked(), which gathers the facts once, shows them
 * to the observer and then publishes them. One mutex guards the callbacks, the interval and the
 * last time. It stays held while the callbacks run, so none of them may call back into the
 * reporter.
 */
#include "health_report.h"

#include <fstream>
#include <sstream>

#include "json_writer.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Cuts off rather than rounds: 1999 ms gives 1.
int64_t whole_seconds(milliseconds duration) {
    return duration_cast<seconds>(duration).count();
}

}  // namespace

std::string_view runningVersion() {
    return GATEWAY_VERSION;
}

std::string healthTopic(const std::string& device_id) {
    return "positioning/" + device_id + "/health";
}

// The key names are a contract with the templates in ha_discovery.cpp. The blocks from "clock" on
// appear only when their optional facts are set, so readers must cope without them.
std::string healthPayload(const HealthFacts& facts) {
    const GatewayCounts& c = facts.counts;
    JsonWriter json(512);
    json.member("version", facts.version)
        .member("ts", facts.wall_ms)
        .member("uptime_s", whole_seconds(facts.uptime));
    // connected_s is -1 without a connection, because 0 would mean just connected.
    // last_report_age_ms below does the same when there is no age.
    json.beginObject("broker")
        .member("connections", c.connections)
        .member("losses", c.losses)
        .member("connected_s", facts.connected_for ? whole_seconds(*facts.connected_for) : -1)
        .endObject();
    json.beginObject("serial")
        .member("state", serialStatusName(facts.serial))
        .member("reports", c.reports)
        .member("crc_errors", c.crc_errors)
        .member("dropped_bytes", c.dropped_bytes)
        .member("reopens", c.reopens)
        .member("last_report_age_ms", facts.last_report_age ? facts.last_report_age->count() : -1)
        .member("cut_frames", c.cut_frames)
        .endObject();
    json.beginObject("requests")
        .member("answered", c.answered)
        .member("refused", c.refused)
        .member("oversized", c.oversized)
        .endObject();
    json.beginObject("tags")
        .member("seen", facts.tags_seen)
        .member("present", facts.tags_present)
        .endObject();
    json.member("bindings", c.bindings).member("rss_kb", facts.rss_kb);
    if (facts.clock) {
        json.beginObject("clock")
            .member("synced", facts.clock->synced)
            .member("source", facts.clock->source)
            .endObject();
        json.member("clock_steps", facts.clock->steps);
        // The top-level "synced" appears only when it is false; the clock object carries the value
        // in both cases.
        if (!facts.clock->synced) {
            json.member("synced", false);
        }
    }
    if (facts.links) {
        json.beginObject("links");
        for (const auto& [tag, figures] : *facts.links) {
            json.beginObject(std::to_string(tag))
                .member("rate_hz", figures.rate_hz)
                .member("gap_max_ms", figures.gap_max_ms)
                .member("age_ms", figures.age_ms)
                .endObject();
        }
        json.endObject();
    }
    if (facts.filter_rejected) {
        json.beginObject("filter").beginObject("rejected");
        for (const auto& [tag, count] : *facts.filter_rejected) {
            json.member(std::to_string(tag), count);
        }
        // Closes "rejected" and then "filter", which were opened together.
        json.endObject().endObject();
    }
    if (facts.zone_replay) {
        json.beginObject("zone_replay")
            .member("held", facts.zone_replay->held)
            .member("dropped", facts.zone_replay->dropped)
            .endObject();
    }
    return json.take();
}

// Leaves out cut_frames and bindings, which only the JSON message carries.
std::string healthSummary(const GatewayCounts& c) {
    std::ostringstream text;
    text << "报告 " << c.reports << "，CRC 错误 " << c.crc_errors << "，丢弃字节 "
         << c.dropped_bytes << "，重开 " << c.reopens << "，连接 " << c.connections << "/断开 "
         << c.losses << "，应答 " << c.answered << "，拒绝 " << c.refused << "，超长 "
         << c.oversized;
    return text.str();
}

uint64_t residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // rfind() with position 0 tests only the start of the line. From "VmRSS:   5120 kB" the
        // six characters of the label are cut, and the extraction skips the blanks and stops
        // behind 5120.
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            uint64_t kb = 0;
            fields >> kb;
            return kb;
        }
    }
    // Reached when the file cannot be opened or has no such line, so 0 means unknown.
    return 0;
}

HealthReporter::HealthReporter(std::chrono::milliseconds interval, Gather gather)
    : interval_(interval), gather_(std::move(gather)) {}

void HealthReporter::setPublish(Publish publish) {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_ = std::move(publish);
}

void HealthReporter::setObserve(Observe observe) {
    std::lock_guard<std::mutex> lock(mutex_);
    observe_ = std::move(observe);
}

void HealthReporter::setInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changes the pace only: zero or negative values are ignored. last_ stays, so a shorter
    // interval can make the very next tick publish.
    if (enabled() && interval.count() > 0) {
        interval_ = interval;
    }
}

void HealthReporter::tick(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a last_ the first tick publishes at once. The interval runs from the last actual
    // publish: at 60 s, with ticks at 0, 59 and 61 s, messages go out at 0 and 61, and the next
    // not before 121.
    if (enabled() && (!last_ || now - *last_ >= interval_)) {
        publishLocked(now);
    }
}

void HealthReporter::publishNow(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled()) {
        publishLocked(now);
    }
}

// The caller must hold the mutex.
void HealthReporter::publishLocked(Clock::time_point now) {
    // Returns before last_ is set, so the first tick after a callback is installed does not wait
    // for an interval.
    if (!publish_ && !observe_) {
        return;
    }
    // Also set for publishNow(), which therefore puts off the next periodic message by a full
    // interval.
    last_ = now;
    const HealthFacts facts = gather_(now);
    if (observe_) {
        observe_(facts);
    }
    if (publish_) {
        publish_(healthPayload(facts));
    }
}
