/*
 * Checks two pure functions with no network or TLS session: one sorts OpenSSL's certificate
 * verification results into the gateway's TlsProblem values, the other turns such a value, with
 * the host and an optional detail, into the message shown to the user. The tests are independent
 * and share no state.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "tls_check.h"

namespace {

TEST(TlsCheck, EachVerificationResultNamesItsCheck) {
    const std::vector<std::pair<long, TlsProblem>> cases = {
        {X509_V_OK, TlsProblem::none},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, TlsProblem::unknown_ca},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, TlsProblem::unknown_ca},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, TlsProblem::unknown_ca},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, TlsProblem::unknown_ca},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, TlsProblem::unknown_ca},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, TlsProblem::unknown_ca},
        {X509_V_ERR_CERT_HAS_EXPIRED, TlsProblem::expired},
        {X509_V_ERR_CERT_NOT_YET_VALID, TlsProblem::not_yet_valid},
        {X509_V_ERR_HOSTNAME_MISMATCH, TlsProblem::name_mismatch},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, TlsProblem::name_mismatch},
        {X509_V_ERR_CERT_REVOKED, TlsProblem::other_verification},
        {X509_V_ERR_INVALID_PURPOSE, TlsProblem::other_verification},
    };
    // Several results share one problem: all six chain and signature failures give unknown_ca,
    // while a revoked certificate falls to other_verification. The raw result is printed on
    // failure to tell such rows apart.
    for (const auto& [result, problem] : cases) {
        EXPECT_EQ(tls_problem_of_verify_result(result), problem) << result;
    }
}

TEST(TlsCheck, EveryProblemButNoneHasItsWords) {
    // The list is kept by hand, so a new enumerator goes untested until it is added here.
    for (const TlsProblem problem :
         {TlsProblem::unknown_ca, TlsProblem::expired, TlsProblem::not_yet_valid,
          TlsProblem::name_mismatch, TlsProblem::other_verification,
          TlsProblem::client_cert_required, TlsProblem::client_cert_refused,
          TlsProblem::ca_file_unusable, TlsProblem::client_files_unusable,
          TlsProblem::handshake_failed}) {
        // rfind from position 0 can match only at the start, so a result of 0 means the text
        // begins with the prefix.
        EXPECT_EQ(describe(problem, "broker.example").rfind("TLS 握手失败", 0), 0u)
            << static_cast<int>(problem);
    }
    EXPECT_EQ(describe(TlsProblem::none, "h"), "");
    EXPECT_EQ(describe(TlsProblem::no_connection, "h"), "");  // the library's words then
    EXPECT_EQ(describe(TlsProblem::name_mismatch, "broker.example"),
              "TLS 握手失败：代理的证书未通过验证：证书未列出所连接的主机名 broker.example");
    // The third argument lands in the brackets, and the host does not appear in this message.
    EXPECT_EQ(describe(TlsProblem::other_verification, "h", "certificate revoked"),
              "TLS 握手失败：代理的证书未通过验证（certificate revoked）");
}

}  // namespace
