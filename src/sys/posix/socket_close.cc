/*
 * Closes the descriptor and drops the result, so callers learn of no failure.
 */
#include "sys/socket_close.h"

#include <unistd.h>

namespace vortlin::sys {

void closeSocket(SocketHandle s) noexcept { ::close(s); }

}  // namespace vortlin::sys
