#pragma once

// What a failed connection attempt means, in words. The MQTT library's texts are terse, and it
// says the same ("TCP/TLS connect failure") of a host name that does not resolve, of a process
// without a free descriptor, of a refused certificate and of a broker that is away; the TCP
// probe tells these apart.

#include <chrono>
#include <optional>
#include <string>

#include "broker_address.h"

// How long the TCP probe waits for the broker's port.
inline constexpr std::chrono::milliseconds kPortProbePatience{2000};

// The meaning of the library's return code; for a TLS connection that the library could not
// set up, whether the broker's port accepted a plain TCP connection tells a refused certificate
// from a broker that is away. Empty when there is nothing to add to the library's own text.
std::string connect_failure_reason(int return_code, bool tls, bool port_answers);

// The line's text for a failed attempt at `server`: the library's text (`library_text`, cut
// for the log), followed by its meaning in full-width brackets when one is known.
// `port_answers`: what a TCP probe of the port just found, when the caller made one already.
// `tls_files`: those of a TLS connection; a TLS attempt that failed while the port answers is
// then told by a handshake of the gateway's own (check_tls), which names the check that failed.
std::string connect_failure_text(int return_code, const std::string& library_text,
                                 const BrokerAddress& server, bool tls,
                                 std::optional<bool> port_answers = std::nullopt,
                                 const TlsFiles* tls_files = nullptr);

// How long that handshake may take.
inline constexpr std::chrono::milliseconds kTlsCheckPatience{3000};

// The refusal code of an MQTT 5 CONNACK behind a failed attempt: the library gives it as the
// reason code or as the return code. 0 on 3.1.1 (`version` 4) and for no refusal.
int connack_refusal_code(int version, int reason_code, int return_code);
// The refusal of an overloaded broker that asks the gateway to come back later (Server busy,
// Connection rate exceeded, Quota exceeded, Server unavailable; 3.1.1's Server unavailable as
// 0x88), or 0.
int overload_refusal_code(int version, int reason_code, int return_code);

// The line's text for a failed attempt of `version` at `server`, from the library's return and
// reason codes and text: an MQTT 5 CONNACK's refusal is explained in the words of the 3.1.1
// refusal that means the same, then by its code; anything else as connect_failure_text.
std::string connect_failure_text(int return_code, int reason_code, const std::string& library_text,
                                 const BrokerAddress& server, int version,
                                 const std::optional<TlsFiles>& tls,
                                 std::optional<bool> port_answers = std::nullopt);
