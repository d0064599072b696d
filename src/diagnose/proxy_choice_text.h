// A proxy choice told to people: which proxy, or direct, and why — the
// variable that named it, the NO_PROXY entry or the machine's bypass entry
// that sends the host direct, the machine's proxy setting. The proxy's user
// and password are never shown. Pure.
#pragma once

#include <string>

#include "target/proxy_env.h"

namespace vortlin {

// "por el proxy proxy.planta.local:3128 (variable HTTPS_PROXY, con usuario y contraseña)",
// "directo: la entrada «.planta.local» de NO_PROXY incluye gw.planta.local", ...
std::string proxyChoiceText(const ProxyChoice& choice, const std::string& host);

}  // namespace vortlin
