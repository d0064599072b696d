// What a failed handshake with the gateway is taken to mean. Each case is
// the set of facts a real fault leaves (the process tests make the faults
// themselves: tests/process/test_diagnose.py).
#include "diagnose/tls_failure_reading.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

namespace vortlin {
namespace {

constexpr std::time_t kDay = 24 * 3600;
// A fixed moment that is handed over in the facts, so the date cases do not depend on the clock of
// the machine running them.
constexpr std::time_t kNow = 1'800'000'000;

// The issuer, the transparency proof and the issuer access entry change together, so a case is
// either clearly public or clearly private. By default the certificate is valid at kNow, from 30
// days before to 60 days after, which keeps dates out of the cases about issuers and names.
CertificateFacts leaf(bool publicMarks) {
  CertificateFacts c;
  c.subject = "CN=gw.example";
  c.issuer = publicMarks ? "CN=R3, O=Public CA" : "CN=Appliance CA";
  c.names = {"gw.example"};
  c.notBefore = kNow - 30 * kDay;
  c.notAfter = kNow + 60 * kDay;
  c.hasTransparencyProof = publicMarks;
  c.hasIssuerAccess = publicMarks;
  return c;
}

// Whether the name matches is stated by the caller, not worked out from the certificate: leaf()
// lists gw.example even in the cases that say it does not match.
TLSHandshakeFacts verificationFailed(long verify, CertificateFacts presented, bool nameMatches) {
  TLSHandshakeFacts f;
  f.failure = HandshakeFailure::Verification;
  f.errorText = "certificate verify failed";
  f.name = "gw.example";
  f.address = "gw.example:7001";
  f.verifyResult = verify;
  f.chain = {presented};
  f.leafMatchesName = nameMatches;
  f.now = kNow;
  return f;
}

TLSHandshakeFacts outOfDates(long verify, std::time_t notBefore, std::time_t notAfter) {
  CertificateFacts c = leaf(true);
  c.notBefore = notBefore;
  c.notAfter = notAfter;
  TLSHandshakeFacts f = verificationFailed(verify, c, true);
  // The certificate whose dates failed is recorded apart from the chain; here it is the leaf
  // itself, the chain's only member.
  f.failedCertificate = c;
  return f;
}

// No chain, name or verification result is filled in, so these readings have to rest on the kind
// of failure alone.
TLSHandshakeFacts handshakeFailed(HandshakeFailure failure) {
  TLSHandshakeFacts f;
  f.failure = failure;
  f.errorText = "some text";
  f.address = "gw.example:7001";
  return f;
}

struct Case {
  // Written for the reader of the table. The test names use the index instead, because gtest does
  // not accept blanks or punctuation in them.
  const char* what;
  TLSHandshakeFacts facts;
  const char* diagnosisHas;
  const char* hintHas;
};

class TLSFailureReading : public ::testing::TestWithParam<Case> {};

// Only a telling fragment of each text is required, so the wording around it can change without
// touching the table.
TEST_P(TLSFailureReading, NamesTheCauseAndWhatToDo) {
  const Case& c = GetParam();
  const TLSReading r = readGatewayTLSFailure(c.facts);
  EXPECT_NE(r.diagnosis.find(c.diagnosisHas), std::string::npos) << r.diagnosis;
  EXPECT_NE(r.hint.find(c.hintHas), std::string::npos) << r.hint;
}

// Neighbouring rows differ in one fact to show what decides. With the same verification code and a
// matching name, the public marks alone turn "TLS inspection" into "missing root certificates";
// without those marks, a name that does not match turns it into "another server". Among expired
// certificates the age decides: 300 days past the end blames the local clock, one day blames the
// certificate. The rows do not fix where between the two the reading changes.
INSTANTIATE_TEST_SUITE_P(
    Faults, TLSFailureReading,
    ::testing::Values(
        Case{"an appliance's own certificate for the gateway's name",
             verificationFailed(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, leaf(false), true), "inspección TLS",
             "excluya gw.example:7001 de la inspección TLS"},
        Case{"a self-signed one for the name, the same",
             verificationFailed(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, leaf(false), true), "inspección TLS",
             "inspección TLS"},
        Case{"a public CA's chain whose root the machine lacks",
             verificationFailed(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, leaf(true), true), "autoridad pública",
             "certificados raíz"},
        Case{"an unknown issuer for another name: another server",
             verificationFailed(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, leaf(false), false),
             "responde otro servidor", "\"server\""},
        Case{"not yet valid: the clock is behind",
             outOfDates(X509_V_ERR_CERT_NOT_YET_VALID, kNow + 200 * kDay, kNow + 500 * kDay), "atrasado", "NTP"},
        Case{"expired long ago by the clock: the clock runs ahead",
             outOfDates(X509_V_ERR_CERT_HAS_EXPIRED, kNow - 500 * kDay, kNow - 300 * kDay), "adelantado",
             "Compruebe primero la fecha y la hora"},
        Case{"expired yesterday: the gateway's certificate",
             outOfDates(X509_V_ERR_CERT_HAS_EXPIRED, kNow - 90 * kDay, kNow - kDay), "venció", "avise al proveedor"},
        Case{"a certificate for another name", verificationFailed(X509_V_ERR_HOSTNAME_MISMATCH, leaf(true), false),
             "no para gw.example", "\"server_name\""},
        Case{"TLS 1.3 refused", handshakeFailed(HandshakeFailure::ProtocolVersion), "no acepta TLS 1.3",
             "solo habla TLS 1.3"},
        Case{"no TLS at all", handshakeFailed(HandshakeFailure::NotTLS), "no responde un servidor TLS", "\"tls\""},
        Case{"cut during the handshake", handshakeFailed(HandshakeFailure::ClosedByPeer), "se cortó",
             "permita TLS 1.3"},
        Case{"no answer to the handshake", handshakeFailed(HandshakeFailure::TimedOut), "no terminó a tiempo",
             "TLS directo"}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

// The certificate starts 365 days after kNow, so the two dates differ clearly. Both expected texts
// are built with utcText, which ties the test to that function's format instead of to a literal
// date.
TEST(TLSFailureReadingClock, TheClockAndTheCertificatesDatesAreBothShown) {
  const TLSReading r =
      readGatewayTLSFailure(outOfDates(X509_V_ERR_CERT_NOT_YET_VALID, kNow + 365 * kDay, kNow + 400 * kDay));
  EXPECT_NE(r.diagnosis.find(utcText(kNow)), std::string::npos) << r.diagnosis;
  EXPECT_NE(r.diagnosis.find(utcText(kNow + 365 * kDay)), std::string::npos) << r.diagnosis;
}

}  // namespace
}  // namespace vortlin
