/*
 * Makes a trial TLS connection to the broker and names the reason when it fails. check_tls loads
 * the certificate files, connects, shakes hands and then listens briefly for a late refusal,
 * without sending any MQTT packet. A failed certificate check is sorted by
 * tls_problem_of_verify_result, other failures by the last OpenSSL error; describe turns the
 * outcome into text for the log. Waits on the socket share one deadline, which the name lookup
 * does not heed.
 */
#include "tls_check.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

TlsProblem tls_problem_of_verify_result(long verify_result) {
    switch (verify_result) {
        case X509_V_OK:
            return TlsProblem::none;
        // From here to the next return, no chain could be built to a CA in the file. A self-signed
        // certificate belongs here too, and so does a bad signature, as when a CA was made anew
        // under its old name.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return TlsProblem::unknown_ca;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return TlsProblem::expired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TlsProblem::not_yet_valid;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return TlsProblem::name_mismatch;
        default:
            return TlsProblem::other_verification;
    }
}

// The host is used only for a name mismatch, and the detail only where the problem itself says too
// little. An empty result means there is no TLS failure to report, which includes a connection
// that never came about.
std::string describe(TlsProblem problem, const std::string& host, const std::string& detail) {
    const std::string in_brackets = detail.empty() ? "" : "（" + detail + "）";
    switch (problem) {
        case TlsProblem::none:
            return "";
        case TlsProblem::unknown_ca:
            return "TLS 握手失败：代理的证书未通过验证：不是 GATEWAY_BROKER_CA_FILE 的 CA "
                   "所签（未知的 CA）";
        case TlsProblem::expired:
            return "TLS 握手失败：代理的证书未通过验证：证书已过期";
        case TlsProblem::not_yet_valid:
            return "TLS 握手失败：代理的证书未通过验证：证书尚未生效（或本机时钟落后）";
        case TlsProblem::name_mismatch:
            return "TLS 握手失败：代理的证书未通过验证：证书未列出所连接的主机名 " + host;
        case TlsProblem::other_verification:
            return "TLS 握手失败：代理的证书未通过验证" + in_brackets;
        case TlsProblem::client_cert_required:
            return "TLS 握手失败：代理要求客户端证书（GATEWAY_BROKER_CERT_FILE 未设置）";
        case TlsProblem::client_cert_refused:
            return "TLS 握手失败：代理拒绝了客户端证书（GATEWAY_BROKER_CERT_FILE）";
        case TlsProblem::ca_file_unusable:
            return "TLS 握手失败：GATEWAY_BROKER_CA_FILE 中没有可用的证书";
        case TlsProblem::client_files_unusable:
            return "TLS 握手失败：客户端证书或私钥无法使用（GATEWAY_BROKER_CERT_FILE、"
                   "GATEWAY_BROKER_KEY_FILE）";
        case TlsProblem::handshake_failed:
            return "TLS 握手失败" + in_brackets;
        case TlsProblem::no_connection:
            return "";
    }
    return "";
}

namespace {

using Clock = std::chrono::steady_clock;

// One deleter serves both kinds of pointer.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Cut off at 0, since a negative timeout would make poll wait without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connected non-blocking socket, or -1.
int connect_tcp(const BrokerAddress& server, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(server.port);
    if (::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int connected = -1;
    for (const addrinfo* address = found; address != nullptr && connected < 0;
         address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                     address->ai_protocol);
        if (fd < 0) {
            continue;
        }
        bool ok = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        if (!ok && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, remaining_ms(deadline)) == 1) {
                int error = 0;
                socklen_t length = sizeof(error);
                // Writable can also mean failed; SO_ERROR tells which.
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
        }
        if (ok) {
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

// Waits until the socket is ready for what the last SSL call wanted; false when time ran out.
bool wait_for(int fd, int ssl_error, Clock::time_point deadline) {
    // The direction comes from the SSL error, not from the call made: a handshake step may need to
    // read or to write.
    pollfd waiting{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&waiting, 1, remaining_ms(deadline)) == 1;
}

std::string openssl_error_text() {
    // Peeks, so the error stays in the queue for later calls.
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        return "";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Alerts sent by the broker about this client's certificate. Unknown CA thus means that the broker
// does not know the client's CA, not the reverse. Handshake failure is a general alert, but it is
// also how a TLS 1.2 broker may answer a missing certificate.
bool is_alert_on_client_certificate(unsigned long code) {
    const int reason = ERR_GET_REASON(code);
    return reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
           reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE ||
           reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE || reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA ||
           reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
           reason == SSL_R_TLSV1_ALERT_ACCESS_DENIED || reason == SSL_R_TLSV1_ALERT_DECRYPT_ERROR;
}

}  // namespace

TlsCheckResult check_tls(const BrokerAddress& server, const TlsFiles& files,
                         std::chrono::milliseconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    TlsCheckResult result;
    // OpenSSL keeps its errors per thread, so leftovers of earlier calls could be taken for this
    // check's own.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        result.problem = TlsProblem::handshake_failed;
        result.detail = openssl_error_text();
        return result;
    }
    // Only this file counts; the system's CA store is not loaded.
    if (SSL_CTX_load_verify_locations(ctx.get(), files.ca_file.c_str(), nullptr) != 1) {
        result.problem = TlsProblem::ca_file_unusable;
        return result;
    }
    // Makes the handshake fail on a certificate that does not verify, instead of going on with it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const bool with_client_cert = !files.cert_file.empty();
    if (with_client_cert) {
        // Without a key file of its own, the key is expected in the certificate file.
        const std::string& key = files.key_file.empty() ? files.cert_file : files.key_file;
        // Files are tried before the network, so unusable ones are reported even while the broker
        // is down. The last call finds a key that does not belong to the certificate.
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            result.problem = TlsProblem::client_files_unusable;
            return result;
        }
    }
    const int fd = connect_tcp(server, deadline);
    if (fd < 0) {
        result.problem = TlsProblem::no_connection;
        return result;
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    // SSL_set_fd does not hand over the descriptor, so each way out from here on closes it.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ::close(fd);
        result.problem = TlsProblem::handshake_failed;
        return result;
    }
    // The name checked as the library checks it: an address against the certificate's
    // addresses, a name against its names; a name also goes out as SNI.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Succeeds only for a numeric address; anything else is taken as a host name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server.host.c_str()) != 1) {
        X509_VERIFY_PARAM_set1_host(param, server.host.c_str(), 0);
        SSL_set_tlsext_host_name(ssl.get(), server.host.c_str());
    }
    // Errors from the steps above must not be read as the handshake's.
    ERR_clear_error();
    for (;;) {
        const int done = SSL_connect(ssl.get());
        if (done == 1) {
            break;
        }
        const int error = SSL_get_error(ssl.get(), done);
        // Tries SSL_connect again once the socket is ready. When time runs out the code falls
        // through: with no verify error and no queued alert, that ends as handshake_failed.
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
            wait_for(fd, error, deadline)) {
            continue;
        }
        // Asked first, because it names the cause more closely than the general SSL error that a
        // failed verification also leaves.
        const long verified = SSL_get_verify_result(ssl.get());
        if (verified != X509_V_OK) {
            result.problem = tls_problem_of_verify_result(verified);
            result.detail = X509_verify_cert_error_string(verified);
        } else if (is_alert_on_client_certificate(ERR_peek_last_error())) {
            result.problem = with_client_cert ? TlsProblem::client_cert_refused
                                              : TlsProblem::client_cert_required;
        } else {
            result.problem = TlsProblem::handshake_failed;
            result.detail = openssl_error_text();
        }
        ::close(fd);
        return result;
    }
    // TLS 1.3: a broker refuses the client's certificate (or its absence) after the client has
    // finished, with an alert that the next read meets. A broker that accepts waits for CONNECT.
    const Clock::time_point alert_deadline =
        std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    char byte = 0;
    // Loops because the broker's session tickets can make the socket readable without yielding any
    // data.
    for (;;) {
        const int got = SSL_read(ssl.get(), &byte, 1);
        if (got > 0) {
            break;
        }
        const int error = SSL_get_error(ssl.get(), got);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
            wait_for(fd, error, alert_deadline)) {
            continue;
        }
        // Only such an alert changes the result. Running out of time is the normal end with a
        // broker that accepts, and a plain close is not held against it either.
        if (error == SSL_ERROR_SSL && is_alert_on_client_certificate(ERR_peek_last_error())) {
            result.problem = with_client_cert ? TlsProblem::client_cert_refused
                                              : TlsProblem::client_cert_required;
        }
        break;
    }
    ::close(fd);
    return result;
}
