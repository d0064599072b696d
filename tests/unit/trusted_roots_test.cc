#include "sys/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace vortlin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCA;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE_CTX* v) const { X509_STORE_CTX_free(v); }
};

std::unique_ptr<X509, CtxFree> loadCert(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  return std::unique_ptr<X509, CtxFree>(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A context trusting the machine's roots as the environment names them now,
// and the verification of `leaf` against it (no name check).
struct Verifier {
  std::unique_ptr<SSL_CTX, CtxFree> ctx{SSL_CTX_new(TLS_client_method())};
  Verifier() { sys::trustMachineRoots(ctx.get()); }
  // OpenSSL's own load of the same locations, every root read at once: the
  // reference the lazy store must agree with.
  enum WholeLoad { kWholeLoad };
  explicit Verifier(WholeLoad) { SSL_CTX_set_default_verify_paths(ctx.get()); }
  bool verifies(X509* leaf) const {
    std::unique_ptr<X509_STORE_CTX, CtxFree> v(X509_STORE_CTX_new());
    if (X509_STORE_CTX_init(v.get(), SSL_CTX_get_cert_store(ctx.get()), leaf, nullptr) != 1) return false;
    return X509_verify_cert(v.get()) == 1;
  }
  int storedObjects() const { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))); }
};

class TrustedRoots : public ::testing::Test {
 protected:
  TempDir dir_;
  TestCA ca_{dir_.path()};
  // Roots that vouch for nothing here, as a system bundle holds them.
  std::string otherRoots_ = [] {
    TempDir scratch;
    std::string all;
    for (int i = 0; i < 30; ++i) {
      TestCA other(scratch.path(), "Unrelated Root " + std::to_string(i));
      all += readAll(other.caFile());
    }
    return all;
  }();
  std::unique_ptr<X509, CtxFree> leaf_ = loadCert(ca_.issue("leaf", {"localhost"}).certFile);
};

// The trust file is read only for the names a verification asks for, yet
// means what it always meant: every root in it is trusted, and a file that
// cannot be read whole trusts nothing.
TEST_F(TrustedRoots, TheTrustFileMeansWhatItAlwaysMeant) {
  ASSERT_NE(leaf_, nullptr);
  const std::string ca = readAll(ca_.caFile());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no such file
    bool trusted;
  };
  const Case cases[] = {
      {"the CA alone", ca, true},
      {"the CA among many roots", otherRoots_ + ca + otherRoots_, true},
      {"the CA before a damaged certificate",
       ca + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", false},
      {"many roots, not the CA", otherRoots_, false},
      {"an empty file", "", false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.content ? dir_.write("trust.pem", *c.content) : dir_.file("missing.pem");
    ScopedEnv file("SSL_CERT_FILE", path);
    ScopedEnv folder("SSL_CERT_DIR", dir_.file("no-folder"));
    Verifier verifier;
    EXPECT_EQ(verifier.verifies(leaf_.get()), c.trusted);
    // A second verification on the same context answers the same.
    EXPECT_EQ(verifier.verifies(leaf_.get()), c.trusted);
    std::filesystem::remove(path);
  }
}

TEST_F(TrustedRoots, TheFolderIsTrustedBesideTheFile) {
  ASSERT_NE(leaf_, nullptr);
  // A hashed folder as update-ca-certificates or `openssl rehash` makes it.
  auto caCert = loadCert(ca_.caFile());
  ASSERT_NE(caCert, nullptr);
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(caCert.get()), nullptr, nullptr, nullptr));
  std::filesystem::create_directory(dir_.file("roots"));
  std::filesystem::copy_file(ca_.caFile(), dir_.file("roots/") + hashed);
  ScopedEnv file("SSL_CERT_FILE", dir_.write("others.pem", otherRoots_));
  ScopedEnv folder("SSL_CERT_DIR", dir_.file("roots"));
  EXPECT_TRUE(Verifier().verifies(leaf_.get()));
}

#ifndef _WIN32
// What the laziness is for: after a verification the context holds the root
// it needed, not every root of the file.
TEST_F(TrustedRoots, AVerificationKeepsOnlyTheRootsItLookedUp) {
  ASSERT_NE(leaf_, nullptr);
  ScopedEnv file("SSL_CERT_FILE", dir_.write("trust.pem", otherRoots_ + readAll(ca_.caFile())));
  ScopedEnv folder("SSL_CERT_DIR", dir_.file("no-folder"));
  Verifier verifier;
  EXPECT_EQ(verifier.storedObjects(), 0);
  ASSERT_TRUE(verifier.verifies(leaf_.get()));
  EXPECT_EQ(verifier.storedObjects(), 1);
}
#endif

#ifndef _WIN32
// What SSL_CERT_FILE and SSL_CERT_DIR mean: each, when set, replaces the
// system's file or hashed folder, and the other location is still trusted.
// Checked with the throwaway CA and with a root of the system's bundle,
// against the lazy store and against OpenSSL's own whole load of the same
// locations, which must agree.
TEST_F(TrustedRoots, EachLocationMeansWhatOpenSSLsDefaultsMean) {
  ASSERT_NE(leaf_, nullptr);
  auto systemRoot = loadCert(X509_get_default_cert_file());
  if (systemRoot == nullptr) GTEST_SKIP() << "no system bundle at " << X509_get_default_cert_file();
  // A folder holding the CA, hashed as `openssl rehash` names it.
  auto caCert = loadCert(ca_.caFile());
  ASSERT_NE(caCert, nullptr);
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(caCert.get()), nullptr, nullptr, nullptr));
  std::filesystem::create_directory(dir_.file("ca-folder"));
  std::filesystem::copy_file(ca_.caFile(), dir_.file("ca-folder/") + hashed);
  const std::string caFile = ca_.caFile();
  const std::string emptyFile = dir_.write("empty.pem", "");
  const std::string noFolder = dir_.file("no-folder");
  const std::string caFolder = dir_.file("ca-folder");

  struct Case {
    const char* name;
    std::optional<std::string> file, folder;  // nullopt: the variable is unset
    bool caTrusted, systemRootTrusted;
  };
  const Case cases[] = {
      {"neither set: the system's file and folder", std::nullopt, std::nullopt, false, true},
      {"the system's file alone", std::nullopt, noFolder, false, true},
      {"a file replaces the system's file", caFile, noFolder, true, false},
      {"a file beside the system's folder", caFile, std::nullopt, true, true},
      {"a folder replaces the system's folder", emptyFile, caFolder, true, false},
      {"a folder beside the system's file", std::nullopt, caFolder, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv folder("SSL_CERT_DIR", c.folder);
    Verifier lazy;
    Verifier whole(Verifier::kWholeLoad);
    EXPECT_EQ(lazy.verifies(leaf_.get()), c.caTrusted);
    EXPECT_EQ(lazy.verifies(systemRoot.get()), c.systemRootTrusted);
    EXPECT_EQ(whole.verifies(leaf_.get()), c.caTrusted) << "OpenSSL's own load";
    EXPECT_EQ(whole.verifies(systemRoot.get()), c.systemRootTrusted) << "OpenSSL's own load";
  }
}
#endif

}  // namespace
}  // namespace vortlin
