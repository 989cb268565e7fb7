#pragma once

// The MQTT library ends a connection on a packet it cannot parse (garbage after CONNACK, a
// topic length beyond the packet) without giving a cause; only its error trace says so ("Bad
// MQTT packet, type 3"). The last such trace is kept here, for the loss that follows it.

#include <chrono>
#include <optional>
#include <string>

// One line of the library's error trace, at `now`.
void note_library_trace(const char* message, std::chrono::steady_clock::time_point now);
// The protocol error traced within 2 s before `now`, if one was, once: the cause of the loss
// it brings.
std::optional<std::string> take_protocol_error(std::chrono::steady_clock::time_point now);
// The same, in the words of the loss's cause.
std::optional<std::string> protocol_error_cause(std::chrono::steady_clock::time_point now);
// Hands the library's error trace to note_library_trace, once per process.
void install_library_trace();
