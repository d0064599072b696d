#include "diagnose/network_failure_reading.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace vortlin {
namespace {

namespace asio = boost::asio;

TEST(NetworkFailureReading, TheHintFitsTheHopThatFailed) {
  struct Case {
    boost::system::error_code ec;
    Hop hop;
    const char* diagnosisHas;
    const char* hintHas;
  } cases[] = {
      {asio::error::connection_refused, Hop::Gateway, "conexión rechazada", "salida TCP"},
      {asio::error::connection_refused, Hop::Proxy, "conexión rechazada", "puerto del proxy"},
      {asio::error::connection_refused, Hop::Target, "conexión rechazada", "servicio está encendido"},
      {asio::error::timed_out, Hop::Gateway, "sin respuesta", "cortafuegos descarta"},
      {asio::error::timed_out, Hop::Target, "sin respuesta", "está encendido y en la misma red"},
      {asio::error::network_unreachable, Hop::Gateway, "inalcanzable", "no tiene ruta"},
      {asio::error::connection_reset, Hop::Gateway, "cortada", "cortó la conexión"},
  };
  for (const auto& c : cases) {
    const NetworkReading r = readConnectFailure(c.ec, "h:1", c.hop);
    EXPECT_NE(r.diagnosis.find(c.diagnosisHas), std::string::npos) << r.diagnosis;
    EXPECT_NE(r.hint.find(c.hintHas), std::string::npos) << r.hint;
  }
}

TEST(NetworkFailureReading, AnUnknownNameIsNotADeadResolver) {
  const NetworkReading unknown = readResolveFailure(asio::error::host_not_found, "gw.example", Hop::Gateway);
  EXPECT_NE(unknown.diagnosis.find("el nombre no existe"), std::string::npos) << unknown.diagnosis;
  EXPECT_NE(unknown.hint.find("\"server\""), std::string::npos) << unknown.hint;
  const NetworkReading silent = readResolveFailure(asio::error::host_not_found_try_again, "gw.example", Hop::Gateway);
  EXPECT_NE(silent.hint.find("DNS de este equipo no responde"), std::string::npos) << silent.hint;
}

}  // namespace
}  // namespace vortlin
