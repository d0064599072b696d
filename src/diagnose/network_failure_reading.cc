#include "diagnose/network_failure_reading.h"

#include <boost/asio/error.hpp>

namespace vortlin {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool isRefused(const error_code& ec) { return ec == asio::error::connection_refused; }
bool isTimeout(const error_code& ec) { return ec == asio::error::timed_out; }
bool isUnreachable(const error_code& ec) {
  return ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::network_down;
}
bool isReset(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted || ec == asio::error::eof;
}
bool isNameUnknown(const error_code& ec) { return ec == asio::error::host_not_found || ec == asio::error::no_data; }

}  // namespace

std::string networkErrorText(const error_code& ec) {
  std::string what;
  if (isRefused(ec)) {
    what = "conexión rechazada";
  } else if (isTimeout(ec)) {
    return "sin respuesta (tiempo de espera agotado)";
  } else if (isUnreachable(ec)) {
    what = "destino inalcanzable desde esta red";
  } else if (isReset(ec)) {
    what = "la conexión fue cortada";
  } else if (isNameUnknown(ec)) {
    what = "el nombre no existe";
  } else if (ec == asio::error::host_not_found_try_again) {
    what = "el DNS no responde";
  } else {
    return ec.message();
  }
  return what + " (" + ec.message() + ")";
}

NetworkReading readResolveFailure(const error_code& ec, const std::string& host, Hop hop) {
  const std::string diagnosis = "No se pudo resolver " + host + ": " + networkErrorText(ec) + ".";
  if (isNameUnknown(ec)) {
    switch (hop) {
      case Hop::Gateway:
        return {diagnosis,
                "Revise el nombre en \"server\". Si es correcto, el DNS de este equipo no lo conoce: pida a TI que "
                "permita resolver " +
                    host + ", o que le indiquen el proxy de la red (HTTPS_PROXY)."};
      case Hop::Proxy:
        return {diagnosis, "Revise el nombre del proxy en HTTPS_PROXY (o en la configuración de proxy del equipo)."};
      case Hop::Target:
        return {diagnosis,
                "Revise el destino del túnel: el nombre del equipo o servicio local no existe en el DNS "
                "de la red; use su dirección IP o pida a TI que lo registren."};
    }
  }
  return {diagnosis,
          "El DNS de este equipo no responde: revise la configuración de red (servidores DNS) o "
          "consulte a TI."};
}

NetworkReading readConnectFailure(const error_code& ec, const std::string& address, Hop hop) {
  const std::string diagnosis = address + ": " + networkErrorText(ec) + ".";
  if (hop == Hop::Target) {
    if (isRefused(ec)) {
      return {diagnosis, "El servicio local no acepta conexiones en " + address +
                             ": compruebe que el equipo o el "
                             "servicio está encendido y que la dirección y el puerto del túnel son los suyos."};
    }
    if (isTimeout(ec) || isUnreachable(ec)) {
      return {diagnosis, "El equipo local no responde en " + address +
                             ": compruebe que está encendido y en la "
                             "misma red, y que su cortafuegos admite conexiones de este equipo."};
    }
    return {diagnosis, "Compruebe que el servicio local responde en " + address + " desde este equipo."};
  }
  const std::string what = hop == Hop::Proxy ? "el proxy" : "el gateway";
  if (isRefused(ec)) {
    if (hop == Hop::Proxy)
      return {diagnosis, "Nada escucha en " + address + ": revise la dirección y el puerto del proxy."};
    return {diagnosis, "Nada acepta conexiones en " + address +
                           ", o un cortafuegos las rechaza: revise el puerto de "
                           "\"server\" y pida a TI que permita la salida TCP hacia " +
                           address + "."};
  }
  if (isTimeout(ec)) {
    return {diagnosis, "Sin respuesta de " + what + ": un cortafuegos descarta el tráfico hacia " + address +
                           ". Pida a TI que permita la salida TCP hacia esa dirección" +
                           (hop == Hop::Gateway ? ", o que le indiquen el proxy de la red (HTTPS_PROXY)." : ".")};
  }
  if (isUnreachable(ec)) {
    return {diagnosis, "Este equipo no tiene ruta hacia " + address +
                           ": revise su conexión de red (cable, Wi-Fi, "
                           "puerta de enlace) o consulte a TI."};
  }
  if (isReset(ec)) {
    return {diagnosis, "Un equipo de la red cortó la conexión hacia " + address + ": pida a TI que la permita."};
  }
  return {diagnosis, "Consulte a TI con este informe."};
}

}  // namespace vortlin
