#include "sys/trusted_roots.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortlin::sys {

namespace {

// OpenSSL's reading of its variables: ignored in a set-user-ID program.
const char* trustVariable(const char* name) {
#ifdef __GLIBC__
  return secure_getenv(name);
#else
  return std::getenv(name);
#endif
}

// OpenSSL's default trust locations, which honour SSL_CERT_FILE and
// SSL_CERT_DIR; libcurl would otherwise use its own compiled-in bundle.
std::pair<std::string, std::string> trustLocations() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  return {file != nullptr && *file != '\0' ? file : X509_get_default_cert_file(),
          dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir()};
}

// The trust file (SSL_CERT_FILE, else the system's bundle), searched when a
// verification asks for a name instead of loaded when the context is made.
// Loaded whole, the system's ~140 roots hold about 1 MiB while a gateway's
// chain needs one of them; and parsing them whole even once leaves OpenSSL's
// caches scattered over that much heap, which then cannot go back to the
// system. So each name asked for is searched once per store, reading only
// each certificate's subject; the certificates with that subject are parsed
// and added to the store, as the whole load would have added them, and the
// store answers from then on. A file whose PEM does not decode, or one of
// whose certificates has no readable subject, adds nothing, as a whole load
// adds nothing then (a certificate damaged past its subject no longer keeps
// the others from being trusted; CRLs are not read: nothing here checks
// revocation). The file is read as it is at each name's first search; the
// shared gateway context is made afresh in bounded time (link/gateway_tls.h).
struct LazyTrustFile {
  std::string path;
  std::mutex mu;                 // one reading of the file at a time
  std::set<std::string> looked;  // DER of every name looked up so far
};

int lazyTrustFileIndex() {
  static const int index =
      X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<LazyTrustFile*>(p);
      });
  return index;
}

template <typename T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
using NamePtr = std::unique_ptr<X509_NAME, Freed<X509_NAME, X509_NAME_free>>;
using CertPtr = std::unique_ptr<X509, Freed<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Freed<BIO, BIO_free_all>>;

// The subject of a DER certificate, found by stepping over the fields
// before it (optional [0] version, serial, signature algorithm, issuer,
// validity) without decoding them or the key; null when not found.
NamePtr subjectOf(const unsigned char* der, long length) {
  const unsigned char* p = der;
  long len = 0;
  int tag = 0;
  int cls = 0;
  if ((ASN1_get_object(&p, &len, &tag, &cls, length) & 0x80) != 0) return nullptr;            // Certificate
  if ((ASN1_get_object(&p, &len, &tag, &cls, der + length - p) & 0x80) != 0) return nullptr;  // its TBS part
  const unsigned char* const end = p + len;
  for (int field = 0; p < end;) {
    const unsigned char* const start = p;
    if ((ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) != 0 || len > end - p) return nullptr;
    p += len;
    if (field == 0 && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) continue;  // the version
    if (field++ == 4) {
      const unsigned char* q = start;
      return NamePtr(d2i_X509_NAME(nullptr, &q, p - start));
    }
  }
  return nullptr;
}

// The certificates of the trust file whose subject is `name`; nothing when
// the file cannot be read.
std::vector<CertPtr> certificatesNamed(const std::string& path, const X509_NAME* name) {
  std::vector<CertPtr> found;
  BIOPtr in(BIO_new_file(path.c_str(), "r"));
  if (!in) return {};
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &type, &header, &der, &length) != 1) {
      // The end of the file, or a block that does not decode.
      const unsigned long e = ERR_peek_last_error();
      const bool atEnd = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      return atEnd ? std::move(found) : std::vector<CertPtr>();
    }
    const std::string_view kind(type);
    const bool trusted = kind == PEM_STRING_X509_TRUSTED;
    bool readable = true;
    if (trusted || kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD) {
      NamePtr subject = subjectOf(der, length);
      readable = subject != nullptr;
      if (readable && X509_NAME_cmp(subject.get(), name) == 0) {
        const unsigned char* p = der;
        CertPtr cert(trusted ? d2i_X509_AUX(nullptr, &p, length) : d2i_X509(nullptr, &p, length));
        readable = cert != nullptr;
        if (cert) found.push_back(std::move(cert));
      }
    }
    OPENSSL_free(type);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!readable) return {};
  }
}

// Adds the file's certificates whose subject is `name` to `store`, the first
// time `name` is asked for.
void addFromTrustFile(X509_STORE* store, const X509_NAME* name) {
  auto* lazy = static_cast<LazyTrustFile*>(X509_STORE_get_ex_data(store, lazyTrustFileIndex()));
  if (lazy == nullptr) return;
  unsigned char* der = nullptr;
  const int derLength = i2d_X509_NAME(name, &der);
  if (derLength <= 0) return;
  std::string key(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derLength));
  OPENSSL_free(der);

  std::lock_guard lock(lazy->mu);
  if (!lazy->looked.insert(std::move(key)).second) return;
  // The handshake reads the thread's error queue: nothing found here may
  // stay in it.
  ERR_set_mark();
  for (const CertPtr& cert : certificatesNamed(lazy->path, name)) {
    // OpenSSL fills a certificate's derived fields (key identifiers, flags)
    // on its first use, under the certificate's own lock, and later uses
    // skip that lock on an atomic flag inside libcrypto. ThreadSanitizer
    // cannot see that flag in the uninstrumented library, so a verification
    // reading a field another thread has just filled reads as a data race.
    // Filled here, while the certificate is ours alone, and published under
    // the store's lock, every use is ordered after the fill in a way both
    // the hardware and the race checker see.
    X509_check_purpose(cert.get(), -1, 0);
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_pop_to_mark();
}

// Two of the store's ways of finding a certificate by name (the issuer of a
// certificate, every certificate with a subject), each after the file was
// looked up for that name.
int getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  addFromTrustFile(X509_STORE_CTX_get0_store(ctx), X509_get_issuer_name(x));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

STACK_OF(X509) * lookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
  addFromTrustFile(X509_STORE_CTX_get0_store(ctx), name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

void trustMachineRoots(SSL_CTX* ctx) {
  // What SSL_CTX_set_default_verify_paths sets up, in its order (the file,
  // the hashed folder, OpenSSL's default store), with the file read lazily.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* file = trustVariable(X509_get_default_cert_file_env());
  auto* lazy = new LazyTrustFile{file != nullptr ? file : X509_get_default_cert_file(), {}, {}};
  if (X509_STORE_set_ex_data(store, lazyTrustFileIndex(), lazy) != 1) {
    delete lazy;
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  X509_STORE_set_get_issuer(store, getIssuer);
  X509_STORE_set_lookup_certs(store, lookupCerts);
  // The folder is already read lazily: one hashed file per name.
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()); dir != nullptr) {
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);  // honours SSL_CERT_DIR
  }
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()); uri != nullptr) {
    X509_LOOKUP_add_store(uri, nullptr);  // honours SSL_CERT_URI
  }
  ERR_clear_error();
}

RootLocations machineRootLocations() {
  auto [file, folder] = trustLocations();
  return {.file = std::move(file), .folder = std::move(folder)};
}

}  // namespace vortlin::sys
