#pragma once

// Which check of TLS failed, when a connection the MQTT library set up with TLS failed while the
// broker's port takes TCP connections: the library says only "TCP/TLS connect failure" (and
// gives no safe way to hear OpenSSL's reason), so a handshake of the gateway's own, with the
// same CA file, host name and client certificate, names the check that failed: an unknown CA,
// an expired (or not yet valid) certificate, a host name the certificate does not list, a broker
// that requires a client certificate or refuses the one given. The mapping from OpenSSL's
// verification result is a pure rule; the handshake needs a broker.

#include <chrono>
#include <string>

#include "broker_address.h"

enum class TlsProblem {
    none,                   // the handshake passed: the failure lies elsewhere
    unknown_ca,             // not signed by the CA of GATEWAY_BROKER_CA_FILE (or self-signed)
    expired,                // the broker's certificate has expired
    not_yet_valid,          // its validity starts later (or the board's clock is behind)
    name_mismatch,          // it lists neither the host name nor the address connected to
    other_verification,     // another verification failure (OpenSSL's text follows)
    client_cert_required,   // the broker asks for a client certificate and none is set
    client_cert_refused,    // the broker refused the client certificate given
    ca_file_unusable,       // GATEWAY_BROKER_CA_FILE holds no certificate OpenSSL can load
    client_files_unusable,  // the client certificate or key cannot be loaded, or do not match
    handshake_failed,       // no verification result to tell (a protocol or cipher mismatch)
    no_connection,          // the port did not answer this time
};

// The problem for an X509_V_ERR_* verification result of OpenSSL (X509_V_OK: none).
TlsProblem tls_problem_of_verify_result(long verify_result);

// The problem in words, for the connection failure's line. `detail`: OpenSSL's own text of the
// verification result or of its error (shown for other_verification and handshake_failed).
std::string describe(TlsProblem problem, const std::string& host, const std::string& detail = "");

struct TlsCheckResult {
    TlsProblem problem = TlsProblem::none;
    std::string detail;  // OpenSSL's text, when it has one
};

// A TLS handshake with `server` as the gateway makes it (the CA file, the host name checked, the
// client certificate and key when set), within `patience`; sends no MQTT. After the handshake it
// waits a little for the alert by which a TLS 1.3 broker refuses a missing or unknown client
// certificate.
TlsCheckResult check_tls(const BrokerAddress& server, const TlsFiles& files,
                         std::chrono::milliseconds patience);
