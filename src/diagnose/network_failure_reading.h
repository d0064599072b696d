// What a failed name resolution or TCP connection means, for a technician
// on site: a short Spanish text of the error (the system's own text after it)
// and one hint that fits the hop that failed. Pure.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace vortlin {

// The hop a connection was for; the hints differ (a gateway port closed is
// the network's business, a target's is the device's).
enum class Hop { Gateway, Proxy, Target };

struct NetworkReading {
  std::string diagnosis;
  std::string hint;
};

// "conexión rechazada (Connection refused)", "sin respuesta (tiempo de espera agotado)", ...
std::string networkErrorText(const boost::system::error_code& ec);

NetworkReading readResolveFailure(const boost::system::error_code& ec, const std::string& host, Hop hop);
NetworkReading readConnectFailure(const boost::system::error_code& ec, const std::string& address, Hop hop);

}  // namespace vortlin
