// The system ROOT store reaching OpenSSL's verifier.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sys/win32/trust_store.h"

namespace vortlin::win32 {
namespace {

// One overload per OpenSSL type, so a single deleter serves each Owned<T>: the pointer's type
// picks the matching free function.
struct Freer {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// A self-signed CA certificate with a fresh key and a unique name.
Owned<X509> makeCA(const std::string& commonName) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(GetTickCount64() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert.get(), bc, -1);
  X509_EXTENSION_free(bc);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// Whether the context's verifier accepts `cert` as trusted.
bool verifies(SSL_CTX* ctx, X509* cert) {
  Owned<X509_STORE_CTX> check(X509_STORE_CTX_new());
  // No intermediates are passed, so a self-signed `cert` passes only if the context's own store
  // holds it.
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr);
  return X509_verify_cert(check.get()) == 1;
}

TEST(SystemRoots, CertificateAddedToTheRootStoreBecomesTrustedByOpenSSL) {
  Owned<X509> ca =
      makeCA("Vortlin test root " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()));
  ASSERT_TRUE(ca);

  Owned<SSL_CTX> before(SSL_CTX_new(TLS_client_method()));
  addSystemRootCertificates(before.get());
  EXPECT_FALSE(verifies(before.get(), ca.get())) << "trusted before it was added";

  unsigned char* der = nullptr;
  const int len = i2d_X509(ca.get(), &der);
  ASSERT_GT(len, 0);
  std::string encoded(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto* bytes = reinterpret_cast<BYTE*>(encoded.data());
  ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"ROOT", bytes, static_cast<DWORD>(len))) << GetLastError();

  Owned<SSL_CTX> after(SSL_CTX_new(TLS_client_method()));
  EXPECT_GT(addSystemRootCertificates(after.get()), 0);
  EXPECT_TRUE(verifies(after.get(), ca.get()));

  // Leave the store as it was.
  if (HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT")) {
    if (PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, static_cast<DWORD>(len))) {
      if (PCCERT_CONTEXT found =
              CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr)) {
        CertDeleteCertificateFromStore(found);
      }
      CertFreeCertificateContext(mine);
    }
    CertCloseStore(root, 0);
  }
}

}  // namespace
}  // namespace vortlin::win32
