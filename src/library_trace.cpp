/*
 * Remembers the MQTT library's latest complaint about a malformed packet, so that a lost
 * connection can be explained by it. The trace callback notes the text, and a later call takes it,
 * once, while it is fresh.
 */
#include "library_trace.h"

#include <MQTTAsync.h>

#include <cstring>
#include <mutex>

#include "console_line.h"

namespace {

// One slot: a newer error replaces the older one, and an empty text means there is none.
struct ProtocolErrorTrace {
    std::mutex mutex;
    std::string text;
    std::chrono::steady_clock::time_point at{};
};

ProtocolErrorTrace& protocol_error_trace() {
    static auto* trace = new ProtocolErrorTrace;  // the library's threads outlive exit
    return *trace;
}

}  // namespace

void note_library_trace(const char* message, std::chrono::steady_clock::time_point now) {
    const char* bad = message == nullptr ? nullptr : std::strstr(message, "Bad MQTT packet");
    if (bad == nullptr) {
        return;
    }
    ProtocolErrorTrace& trace = protocol_error_trace();
    std::lock_guard<std::mutex> lock(trace.mutex);
    trace.text = cut_for_log(bad, 100);
    trace.at = now;
}

std::optional<std::string> take_protocol_error(std::chrono::steady_clock::time_point now) {
    ProtocolErrorTrace& trace = protocol_error_trace();
    std::lock_guard<std::mutex> lock(trace.mutex);
    // An error up to 2 s old counts: noted at 10.0 s, it is returned at 11.5 s but not at 12.5 s.
    if (trace.text.empty() || now - trace.at > std::chrono::seconds(2)) {
        return std::nullopt;
    }
    std::string text = std::move(trace.text);
    // A moved-from string may hold anything, and empty is the mark for none.
    trace.text.clear();
    return text;
}

std::optional<std::string> protocol_error_cause(std::chrono::steady_clock::time_point now) {
    const std::optional<std::string> error = take_protocol_error(now);
    if (!error) {
        return std::nullopt;
    }
    return "代理发送了不合规的数据包（" + *error + "），MQTT 库断开了连接";
}

void install_library_trace() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        MQTTAsync_setTraceCallback([](enum MQTTASYNC_TRACE_LEVELS level, char* message) {
            if (level >= MQTTASYNC_TRACE_ERROR) {
                note_library_trace(message, std::chrono::steady_clock::now());
            }
        });
        MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    });
}
