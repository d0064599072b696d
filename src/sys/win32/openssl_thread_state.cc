// Frees OpenSSL's per-thread state (error queue, random generators) when any
// thread of the process ends. OpenSSL does this itself on POSIX (a thread
// key's destructor) and, on Windows, from the DllMain of its DLL; linked
// statically it has no DllMain, and each thread that used it left about
// 3 KiB behind: one connection run and its forwarding loop per reconnect,
// for as long as the service runs. A TLS callback is the static build's
// DllMain: the loader calls it at every thread's end, whoever started the
// thread.
#include <windows.h>

#include <openssl/crypto.h>

namespace {

void NTAPI releaseOpenSSLThreadState(PVOID, DWORD reason, PVOID) {
  // Safe before OpenSSL is initialised and after its cleanup: it then has
  // nothing to free.
  if (reason == DLL_THREAD_DETACH) OPENSSL_thread_stop();
}

}  // namespace

// The loader calls the callbacks between the C runtime's .CRT$XLA and
// .CRT$XLZ markers. Linked in by name (see CMakeLists.txt): nothing else
// refers to it.
extern "C" __attribute__((section(".CRT$XLV"), used)) const PIMAGE_TLS_CALLBACK vortlinOpenSSLThreadStop =
    releaseOpenSSLThreadState;
