/*
 * Issues a certificate from a test CA created in a temporary folder, loads it back from its PEM
 * file and checks the facts drawn from it, then does the same for the root. The CA, its files and
 * the loaded certificates last only for the test. The time text is checked separately, from plain
 * second counts.
 */
#include "diagnose/certificate_facts.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace vortlin {
namespace {

// A file that cannot be opened or parsed gives a null pointer, so callers must check before use.
// The file is closed on both outcomes.
std::unique_ptr<X509, decltype(&X509_free)> load(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  return {cert, X509_free};
}

TEST(CertificateFacts, ReadsNamesDatesDigestAndTheMarksOfAPublicCA) {
  testing::TempDir dir;
  testing::TestCA ca(dir.path(), "Planta Test CA");
  const auto files = ca.issue("gw", {"gw.example", "10.0.0.5"});
  auto cert = load(files.certFile);
  ASSERT_TRUE(cert);
  const CertificateFacts f = describeCertificate(cert.get());
  EXPECT_NE(f.subject.find("gw.example"), std::string::npos) << f.subject;
  EXPECT_EQ(f.issuer, "CN=Planta Test CA");
  EXPECT_EQ(f.names, (std::vector<std::string>{"gw.example", "10.0.0.5"}));
  EXPECT_LT(f.notBefore, f.notAfter);
  EXPECT_EQ(f.sha256, testing::certificateSHA256(files.certFile));
  EXPECT_FALSE(f.selfIssued);
  EXPECT_FALSE(f.hasTransparencyProof);  // a private CA's, as an appliance's
  EXPECT_FALSE(f.hasIssuerAccess);
  EXPECT_TRUE(certificateMatchesName(cert.get(), "gw.example"));
  EXPECT_TRUE(certificateMatchesName(cert.get(), "10.0.0.5"));
  EXPECT_FALSE(certificateMatchesName(cert.get(), "other.example"));

  auto root = load(ca.caFile());
  EXPECT_TRUE(describeCertificate(root.get()).selfIssued);
}

TEST(CertificateFacts, TimesReadInUTCWhateverTheZone) {
  EXPECT_EQ(utcText(0), "1970-01-01 00:00:00 UTC");
  // 1,800,000,000 seconds are 20,833 whole days and 28,800 seconds, hence eight o'clock.
  EXPECT_EQ(utcText(1'800'000'000), "2027-01-15 08:00:00 UTC");
}

}  // namespace
}  // namespace vortlin
