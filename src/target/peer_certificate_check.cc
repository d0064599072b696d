#include "target/peer_certificate_check.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vortlin {
namespace {

using CheckHolder = std::shared_ptr<PeerCertificateCheck>;

// Each TLS context owns a holder of its transfer's check, freed with the
// context: a pooled connection can outlive the transfer that opened it.
int checkHolderIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                    [](void*, void* holder, CRYPTO_EX_DATA*, int, long, void*) {
                                                      delete static_cast<CheckHolder*>(holder);
                                                    });
  return index;
}

// Takes the place of OpenSSL's certificate verification in a handshake.
// With a trusted digest only the target's own certificate counts; without
// one this is OpenSSL's usual chain verification, after noting the digest.
int verifyPeerCertificate(X509_STORE_CTX* store, void* holder) {
  PeerCertificateCheck& check = **static_cast<CheckHolder*>(holder);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  CertificateDigest digest{};
  unsigned int size = 0;
  if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), digest.data(), &size) != 1 || size != digest.size()) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  check.presented = digest;
  if (!check.trusted) return X509_verify_cert(store) == 1 ? 1 : 0;
  if (digest == *check.trusted) return 1;
  check.refused = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

bool attachPeerCertificateCheck(SSL_CTX* context, std::shared_ptr<PeerCertificateCheck> check) {
  auto* holder = new CheckHolder(std::move(check));
  if (checkHolderIndex() < 0 || SSL_CTX_set_ex_data(context, checkHolderIndex(), holder) != 1) {
    delete holder;
    return false;
  }
  SSL_CTX_set_cert_verify_callback(context, verifyPeerCertificate, holder);
  // libcurl asked OpenSSL to ignore the verification's outcome when it was
  // told to check nothing itself; a digest that does not match must still
  // end the handshake.
  if ((*holder)->trusted) SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return true;
}

}  // namespace vortlin
