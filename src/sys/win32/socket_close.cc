/*
 * Closes a socket with Winsock's own call and ignores the result.
 */
#include "sys/socket_close.h"

#include <winsock2.h>

namespace vortlin::sys {

void closeSocket(SocketHandle s) noexcept { ::closesocket(s); }

}  // namespace vortlin::sys
