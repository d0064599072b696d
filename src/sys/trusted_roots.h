// The machine's trusted root certificates, for the gateway connection
// (OpenSSL) and for HTTPS targets (libcurl). On every system the file and
// folder named by SSL_CERT_FILE and SSL_CERT_DIR are trusted too.
// POSIX: OpenSSL's default locations, which honour those variables; the
// file is searched for the names a verification asks for, not loaded whole
// (the system's bundle would hold about 1 MiB for a root or two in use).
// Windows: the system's ROOT certificate store.
// Safe from any thread.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace vortlin::sys {

// Adds the machine's roots to the verification store of `ctx`.
void trustMachineRoots(SSL_CTX* ctx);

// Where a TLS client that is given files and folders instead of a store
// (libcurl, for HTTPS targets) finds the machine's roots.
struct RootLocations {
  std::string file;          // a PEM bundle; empty: none
  std::string folder;        // a folder of hashed certificates; empty: none
  bool systemStore = false;  // the system's own store as well
};
RootLocations machineRootLocations();

}  // namespace vortlin::sys
