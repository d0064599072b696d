// The machine's trusted root certificates, for the gateway connection
// (OpenSSL) and for HTTPS targets (libcurl). On every system the file and
// folder named by SSL_CERT_FILE and SSL_CERT_DIR are trusted too.
// POSIX: OpenSSL's default locations, which honour those variables; the
// file is searched for the names a verification asks for, not loaded whole
// (the system's bundle would hold about 1 MiB for a root or two in use).
// Windows: the system's ROOT certificate store.
// Safe from any thread.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace vortlin::sys {

// Adds the machine's roots to the verification store of `ctx`.
void trustMachineRoots(SSL_CTX* ctx);

// Makes the transfer `h` verify its peer against the machine's roots
// (instead of a bundle compiled into libcurl).
void trustMachineRootsForTransfer(CURL* h);

}  // namespace vortlin::sys
