/*
 * Copies the Windows ROOT certificates into an OpenSSL context's verification store. The
 * enumeration frees the previous Windows certificate as it advances, so the loop frees just the
 * OpenSSL objects.
 */
#include "sys/win32/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace vortlin::win32 {

int addSystemRootCertificates(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return 0;
  X509_STORE* verifier = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    // d2i_X509 advances the pointer it is given, hence a copy.
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    // A certificate already there (e.g. from SSL_CERT_FILE) is not an error.
    if (X509_STORE_add_cert(verifier, x) == 1) ++added;
    // The store holds its own reference after a successful add.
    X509_free(x);
  }
  CertCloseStore(store, 0);
  return added;
}

}  // namespace vortlin::win32
