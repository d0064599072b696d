/*
 * Makes short-lived P-256 certificates and keys as PEM files through OpenSSL. The CA, the
 * certificates it issues and the self-signed ones all go through makeCert(), which differs only in
 * who signs and whether the result is a CA. TestCA keeps paths rather than keys: issue() reads the
 * CA back from its files each time. Every failure that check() sees becomes a std::runtime_error.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace vortlin::testing {
namespace {

// One deleter with an overload for each OpenSSL type, so that both aliases below free their object
// on any exit, a throwing check() included.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// The context tells OpenSSL which certificates the values "hash" and "keyid" are worked out from.
// X509_add_ext stores a copy, so the extension made here is still ours to free.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`, signed by `issuerKey` (issuerCert null: self-signed).
Cert makeCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuerCert, EVP_PKEY* issuerKey, bool isCA,
              const std::vector<std::string>& names) {
  // Added to the clock so that certificates made within one second differ: at time T the first two
  // get T+1 and T+2. The counter has no lock, so make certificates on one thread at a time.
  static long serial = 1;
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + static_cast<long>(std::time(nullptr)));
  // Valid from an hour ago, which tolerates a small clock difference, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // A self-signed certificate names itself as issuer, so the common name must already have been
  // added above.
  X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
  // Must come before the extensions, because the subject key identifier below is a hash of this
  // key.
  X509_set_pubkey(cert.get(), subjectKey);
  X509* issuer = issuerCert ? issuerCert : cert.get();
  if (isCA) {
    addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which a CA made here has from the line above. A
  // self-signed certificate goes without.
  if (issuerCert) addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(n, ec);
      san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
    }
    addExtension(cert.get(), issuer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate when `cert` is given, else the key, unencrypted since no cipher is
// passed.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening an output file");
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, which may throw.
  std::fclose(f);
  check(ok, "writing PEM");
}

Key readKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "opening the CA key");
  Key k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  check(k != nullptr, "reading the CA key");
  return k;
}

Cert readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "opening the CA certificate");
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  check(c != nullptr, "reading the CA certificate");
  return c;
}

}  // namespace

TestCA::TestCA(const std::string& dir, const std::string& commonName) : dir_(dir) {
  Key key = newKey();
  Cert cert = makeCert(commonName, key.get(), nullptr, key.get(), true, {});
  ca_ = {dir + "/ca.pem", dir + "/ca.key"};
  writePEM(ca_.certFile, cert.get(), nullptr);
  writePEM(ca_.keyFile, nullptr, key.get());
}

CertFiles TestCA::issue(const std::string& label, const std::vector<std::string>& names) const {
  // Read from the files on each call, so the CA's folder must still exist when a certificate is
  // issued.
  Key caKey = readKey(ca_.keyFile);
  Cert caCert = readCert(ca_.certFile);
  Key key = newKey();
  Cert cert = makeCert(names.empty() ? label : names.front(), key.get(), caCert.get(), caKey.get(), false, names);
  CertFiles out{dir_ + "/" + label + ".pem", dir_ + "/" + label + ".key"};
  writePEM(out.certFile, cert.get(), nullptr);
  writePEM(out.keyFile, nullptr, key.get());
  return out;
}

std::array<unsigned char, 32> certificateSHA256(const std::string& certFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(certFile.c_str(), "rb"), &std::fclose);
  check(f != nullptr, "open certificate");
  Cert cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  // With a null pointer i2d_X509 allocates the buffer itself; it is freed below before the next
  // check can throw.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  check(size > 0, "encode certificate");
  std::array<unsigned char, 32> out{};
  unsigned int outSize = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(size), out.data(), &outSize, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  check(ok && outSize == out.size(), "digest");
  return out;
}

// Signed with its own key but made with isCA false, so it has the extensions of a server
// certificate and no issuer to trust.
CertFiles TestCA::selfSigned(const std::string& dir, const std::string& label, const std::vector<std::string>& names) {
  Key key = newKey();
  Cert cert = makeCert(names.empty() ? label : names.front(), key.get(), nullptr, key.get(), false, names);
  CertFiles out{dir + "/" + label + ".pem", dir + "/" + label + ".key"};
  writePEM(out.certFile, cert.get(), nullptr);
  writePEM(out.keyFile, nullptr, key.get());
  return out;
}

}  // namespace vortlin::testing
