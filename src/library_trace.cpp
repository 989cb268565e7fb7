#include "library_trace.h"

#include <cstring>
#include <mutex>

#include "console_line.h"

namespace {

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
    if (trace.text.empty() || now - trace.at > std::chrono::seconds(2)) {
        return std::nullopt;
    }
    std::string text = std::move(trace.text);
    trace.text.clear();
    return text;
}
