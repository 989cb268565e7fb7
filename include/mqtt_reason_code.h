#pragma once

// The reason codes an MQTT 5 broker gives in CONNACK, SUBACK and DISCONNECT, by the names the
// MQTT 5 standard gives them: the lines name them so that an operator can look them up. Pure
// functions, no library.

#include <string>
#include <string_view>

namespace mqtt_reason {

// The packet a code came in: a few values mean different things in different packets (0x00 is
// "Success" in a CONNACK, "Granted QoS 0" in a SUBACK, "Normal disconnection" in a DISCONNECT).
enum class Packet { connack, suback, disconnect };

inline constexpr int kUnsupportedProtocolVersion = 0x84;
inline constexpr int kSessionTakenOver = 0x8E;
// From this value up a code is a refusal or an error.
inline constexpr int kFirstFailure = 0x80;

// The standard's name of `code` in `packet`; empty when the standard defines no such code there.
std::string_view name(int code, Packet packet);

// The code in hex and its name, "0x8E Session taken over"; the hex alone for a code without a
// name.
std::string text(int code, Packet packet);

// The return code a 3.1.1 CONNACK gives for what an MQTT 5 CONNACK's `reason_code` says (1 for
// 0x84, 4 for 0x86, ...), so that both are explained in the same words; 0 when 3.1.1 has none.
int connack_return_code_311(int reason_code);

}  // namespace mqtt_reason
