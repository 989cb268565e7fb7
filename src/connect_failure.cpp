/*
 * Turns the codes of a failed MQTT connection attempt into the words a log line carries. An MQTT 5
 * refusal is explained from its code, since the broker has answered; otherwise the most exact
 * cause is sought first: a setup failure, then a TLS check, then a general phrase. On the way the
 * code may open connections of its own to the broker, so a call can block while those probes wait.
 */
#include "connect_failure.h"

#include <chrono>

#include "console_line.h"
#include "mqtt_reason_code.h"
#include "protocol_version.h"
#include "takeover_rule.h"
#include "tcp_probe.h"
#include "tls_check.h"

namespace {

// The library's code for an attempt that got no MQTT answer at all.
constexpr int kNoConnection = -1;

}  // namespace

// An empty result means the code has no phrase, and callers leave it out. port_answers counts for
// kNoConnection alone; codes 1 to 5 are the CONNACK return codes of MQTT 3.1.1, sent by a broker
// that was reached.
std::string connect_failure_reason(int return_code, bool tls, bool port_answers) {
    switch (return_code) {
        case kNoConnection:
            if (!tls && port_answers) {
                // A port that takes a TCP connection, behind which nothing answers: a frozen
                // broker, or something else listening there.
                return "已建立 TCP 连接，但代理没有应答 CONNECT";
            }
            if (tls && port_answers) {
                return "TLS 握手失败：代理的证书未通过验证（不是 GATEWAY_BROKER_CA_FILE 的 CA "
                       "所签、"
                       "已过期或未列出所连接的主机名），或代理要求客户端证书";
            }
            return "未建立连接：代理未运行、拒绝连接或不可达";
        case 1:
            return "代理拒绝了协议版本";
        case 2:
            return "代理拒绝了客户端标识";
        case 3:
            return "代理暂不提供服务";
        case 4:
            return "登录被拒绝：用户名或密码错误";
        case 5:
            return "登录被拒绝：未获授权（用户名或密码错误）";
        default:
            return "";
    }
}

std::string connect_failure_text(int return_code, const std::string& library_text,
                                 const BrokerAddress& server, bool tls,
                                 std::optional<bool> port_answers, const TlsFiles* tls_files) {
    std::string reason;
    if (return_code == kNoConnection) {
        reason = connection_setup_failure(server);
    }
    if (reason.empty()) {
        // A CONNACK code skips the probe. A port_answers that holds false is a known answer and is
        // used as it is; the probe runs when it holds no value.
        const bool answers =
            return_code == kNoConnection &&
            (port_answers ? *port_answers : tcp_port_answers(server, kPortProbePatience));
        if (tls && answers && tls_files != nullptr) {
            // The port answers: a handshake of the gateway's own names the check that failed.
            const TlsCheckResult check = check_tls(server, *tls_files, kTlsCheckPatience);
            reason = describe(check.problem, server.host, check.detail);
        }
        if (reason.empty()) {
            reason = connect_failure_reason(return_code, tls, answers);
        }
    }
    const std::string text = cut_for_log(library_text);
    return reason.empty() ? text : text + "（" + reason + "）";
}

int connack_refusal_code(int version, int reason_code, int return_code) {
    if (version != kMqttVersion5) {
        return 0;
    }
    // The reason code goes before the return code: 0 and 0x88 give 0x88, while two codes below the
    // failure range give 0, for no refusal.
    return reason_code >= mqtt_reason::kFirstFailure   ? reason_code
           : return_code >= mqtt_reason::kFirstFailure ? return_code
                                                       : 0;
}

// Puts both protocol versions on one scale: return code 3 on 3.1.1 comes back as 0x88, the MQTT 5
// code for the same refusal; 0 means the broker did not ask to wait.
int overload_refusal_code(int version, int reason_code, int return_code) {
    // 3.1.1 has one refusal of the kind: its return code 3, Server unavailable.
    constexpr int kServerUnavailable311 = 3;
    constexpr int kServerUnavailable = 0x88;
    if (version != kMqttVersion5) {
        return return_code == kServerUnavailable311 ? kServerUnavailable : 0;
    }
    for (const int code : {reason_code, return_code}) {
        if (TakeoverRule::asksToWait(code)) {
            return code;
        }
    }
    return 0;
}

std::string connect_failure_text(int return_code, int reason_code, const std::string& library_text,
                                 const BrokerAddress& server, int version,
                                 const std::optional<TlsFiles>& tls,
                                 std::optional<bool> port_answers) {
    const int refusal = connack_refusal_code(version, reason_code, return_code);
    if (refusal == 0) {
        return connect_failure_text(return_code, library_text, server, tls.has_value(),
                                    port_answers, tls ? &*tls : nullptr);
    }
    // The MQTT 5 code is mapped to a 3.1.1 return code to reuse the phrases above; where that
    // gives no words, the separator is dropped with them.
    const std::string words = connect_failure_reason(mqtt_reason::connack_return_code_311(refusal),
                                                     tls.has_value(), false);
    return cut_for_log(library_text) + "（" + (words.empty() ? "" : words + "；") +
           mqtt_reason::text(refusal, mqtt_reason::Packet::connack) + "）";
}
