// A private certificate authority for TLS tests, made with the OpenSSL API.
// Trust it in a test by pointing SSL_CERT_FILE at caFile() (OpenSSL's
// default verify paths and the local HTTP client both honour it).
#pragma once

#include <array>
#include <string>
#include <vector>

namespace vortlin::testing {

struct CertFiles {
  std::string certFile;  // PEM certificate (leaf only)
  std::string keyFile;   // PEM private key
};

// SHA-256 of the DER form of the PEM certificate in `certFile`, computed
// independently of the agent's code. Throws std::runtime_error on failure.
std::array<unsigned char, 32> certificateSHA256(const std::string& certFile);

class TestCA {
 public:
  // Creates the CA key and self-signed certificate as files in `dir`.
  // Throws std::runtime_error on failure.
  TestCA(const std::string& dir, const std::string& commonName = "Vortlin Test CA");

  // The CA certificate (PEM): what a client must trust.
  const std::string& caFile() const { return ca_.certFile; }

  // Issues a server certificate for `names`: DNS names or IP addresses
  // (e.g. {"localhost", "127.0.0.1"}). Files are named after `label`.
  CertFiles issue(const std::string& label, const std::vector<std::string>& names) const;

  // A self-signed server certificate for `names` that no CA vouches for.
  static CertFiles selfSigned(const std::string& dir, const std::string& label, const std::vector<std::string>& names);

 private:
  std::string dir_;
  CertFiles ca_;
};

}  // namespace vortlin::testing
