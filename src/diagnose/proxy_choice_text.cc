/*
 * Words a proxy decision as one Spanish sentence, picked by a switch on its reason; the proxy
 * appears through proxyDisplayName, and the raw URL is parsed just to learn whether it carries
 * credentials.
 */
#include "diagnose/proxy_choice_text.h"

#include <boost/url/parse.hpp>

#include "link/gateway_proxy.h"

namespace vortlin {

std::string proxyChoiceText(const ProxyChoice& c, const std::string& host) {
  using Reason = ProxyChoice::Reason;
  std::string withUser;
  // A URL that does not parse leaves withUser empty, so the note is dropped and the sentence still
  // comes out.
  if (const auto parsed = boost::urls::parse_uri(c.url); parsed && parsed->has_userinfo()) {
    withUser = ", con usuario y contraseña";
  }
  switch (c.reason) {
    case Reason::Variable:
      return "por el proxy " + proxyDisplayName(c.url) + " (variable " + c.variable + withUser + ")";
    case Reason::Machine:
      return "por el proxy " + proxyDisplayName(c.url) + " (configuración de proxy del equipo: «" + c.setting + "»)";
    case Reason::NoProxyEntry: return "directo: la entrada «" + c.entry + "» de " + c.variable + " incluye " + host;
    case Reason::MachineBypass:
      return "directo: la excepción «" + c.entry + "» de la configuración de proxy del equipo incluye " + host;
    case Reason::MachineNoHTTPS:
      return "directo: la configuración de proxy del equipo («" + c.setting + "») no nombra un proxy para https";
    case Reason::Loopback: return "directo: " + host + " es este mismo equipo, al que nunca se llega por un proxy";
    // NotSet leaves the switch for the general sentence below, which names HTTPS_PROXY when
    // variable is empty.
    case Reason::NotSet: break;
  }
  return "directo: ni " + (c.variable.empty() ? std::string("HTTPS_PROXY") : c.variable) +
         " ni la configuración de proxy del equipo nombran un proxy";
}

}  // namespace vortlin
