// The system's socket handle, as the layers above name it: an int descriptor
// on POSIX, a Winsock SOCKET on Windows. The one platform choice outside the
// platform folders, since a type cannot hide behind a function; the
// platform's socket code checks that it is the system's own type, and code
// that hands libcurl's sockets on checks that it is curl_socket_t.
#pragma once

#include <cstdint>

namespace vortlin::sys {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;                              // SOCKET (UINT_PTR)
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};  // INVALID_SOCKET
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

}  // namespace vortlin::sys
