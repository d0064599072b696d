#include "diagnose/agent_view_checks.h"

#include "runtime/instant_text.h"

namespace vortlin {
namespace {

std::string hintFor(const TunnelStatus& t) {
  if (t.LastError.empty()) {
    return "El túnel todavía no se conectó: espere unos segundos y repita el diagnóstico.";
  }
  if (t.LastError.starts_with("registration failed")) {
    return "El gateway rechazó el registro del túnel: compruebe con el proveedor del servicio el Agent ID, el token "
           "y que el subdominio " +
           t.Subdomain + " es suyo.";
  }
  return "El agente no logra conectar este túnel: los pasos del gateway de arriba dicen dónde se corta. Si arriba "
         "todo pasó, el servicio puede usar otro entorno (otro proxy): repita el diagnóstico desde la página de "
         "administración, que lo hace con el del servicio.";
}

}  // namespace

void reportAgentView(const Result<Status>& status, const std::string& adminAddress, const StepSink& emit) {
  StepTimer timer;
  if (!status) {
    emit(timer.passed("agent", "Agente en marcha",
                      "ningún agente responde en " + adminAddress + " (" + status.error().message() +
                          "); se revisó la red desde este equipo. Si el servicio debería estar en marcha, "
                          "inícielo."));
    return;
  }
  bool any = false;
  for (const TunnelStatus& t : status->Tunnels) {
    if (!t.Enabled) continue;
    any = true;
    const std::string name = "agent." + t.Subdomain;
    const std::string title = "Agente en marcha: túnel " + t.Subdomain;
    std::string target = t.LocalReachable ? "destino accesible" : "destino no accesible";
    if (!t.LastLocalError.empty()) target += ": " + t.LastLocalError;
    if (t.Connected) {
      const std::string since = t.ConnectedAt ? " desde " + formatInstant(*t.ConnectedAt) : "";
      emit(timer.passed(name, title, "conectado" + since + "; " + target));
    } else {
      const std::string why = t.LastError.empty() ? "" : ": " + t.LastError;
      emit(timer.failed(name, title, "desconectado" + why + "\n" + target, hintFor(t)));
    }
  }
  if (!any) {
    emit(timer.passed("agent", "Agente en marcha",
                      "el agente v" + status->Version + " responde en " + adminAddress + " sin túneles activos"));
  }
}

}  // namespace vortlin
