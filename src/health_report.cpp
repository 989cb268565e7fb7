#include "health_report.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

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

std::string healthPayload(const HealthFacts& facts) {
    const GatewayCounts& c = facts.counts;
    nlohmann::ordered_json message;
    message["version"] = facts.version;
    message["ts"] = facts.wall_ms;
    message["uptime_s"] = whole_seconds(facts.uptime);
    message["broker"] = {
        {"connections", c.connections},
        {"losses", c.losses},
        {"connected_s", facts.connected_for ? whole_seconds(*facts.connected_for) : -1},
    };
    message["serial"] = {
        {"state", serialStatusName(facts.serial)},
        {"reports", c.reports},
        {"crc_errors", c.crc_errors},
        {"dropped_bytes", c.dropped_bytes},
        {"reopens", c.reopens},
        {"last_report_age_ms", facts.last_report_age ? facts.last_report_age->count() : -1},
    };
    message["requests"] = {
        {"answered", c.answered},
        {"refused", c.refused},
        {"oversized", c.oversized},
    };
    message["tags"] = {{"seen", facts.tags_seen}, {"present", facts.tags_present}};
    message["bindings"] = c.bindings;
    message["rss_kb"] = facts.rss_kb;
    return message.dump();
}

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
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            uint64_t kb = 0;
            fields >> kb;
            return kb;
        }
    }
    return 0;
}

HealthReporter::HealthReporter(std::chrono::milliseconds interval, Gather gather)
    : interval_(interval), gather_(std::move(gather)) {}

void HealthReporter::setPublish(Publish publish) {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_ = std::move(publish);
}

void HealthReporter::setInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled() && interval.count() > 0) {
        interval_ = interval;
    }
}

void HealthReporter::tick(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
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

void HealthReporter::publishLocked(Clock::time_point now) {
    if (!publish_) {
        return;
    }
    last_ = now;
    publish_(healthPayload(gather_(now)));
}
