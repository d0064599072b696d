#include "host/support_bundle_files.h"

#include <ctime>

#include "admin/admin_key.h"
#include "base/ascii.h"
#include "build_constants.h"
#include "config/config_json.h"
#include "host/admin_client.h"
#include "host/platform.h"
#include "host/run.h"
#include "link/library_versions.h"
#include "sys/files.h"

namespace vortlin {
namespace {

std::string fromAgent(const std::string& adminListen, const std::string& path) {
  auto body = fetchFromAgent(adminListen, path);
  if (!body)
    return "No disponible: ningún agente respondió en " + adminListen + path + " (" + body.error().message() + ").\n";
  return *body;
}

std::string configurationText(const std::string& configPath, const Result<Config>& config) {
  if (!config) return "No se pudo leer " + configPath + ": " + config.error().message() + "\n";
  Config withoutToken = *config;
  if (!withoutToken.Token.empty()) withoutToken.Token = "(retirado del paquete)";
  return encodeConfigFile(withoutToken);
}

std::string logText(const std::string& configPath) {
  const std::string path = logFilePath(configPath);
  const sys::FileContent newer = sys::readWholeFile(path);
  if (newer.error && !newer.notFound) return "No se pudo leer " + path + ": " + newer.error->message() + "\n";
  const sys::FileContent older = sys::readWholeFile(path + ".1");  // the last one rotated away
  const std::string tail = lastLines(older.error ? "" : older.data, newer.error ? "" : newer.data, kBundleLogLines);
  if (tail.empty()) return "El registro " + path + " está vacío o no existe.\n";
  return tail;
}

std::string versionsText() {
  const LibraryVersions& v = libraryVersions();
  return "Vortlin Links Agent " + std::string(kAgentVersion) + "\nOpenSSL " + v.openssl + "\nlibcurl " + v.libcurl +
         "\nSistema operativo: " + platform::operatingSystem() + "\n";
}

std::string serviceText() {
  auto definition = platform::serviceDefinition();
  if (!definition) return "El servicio no está instalado o no pudo leerse: " + definition.error().message() + "\n";
  return *definition;
}

// A password written in a URL ("http://user:password@proxy"), as a proxy
// setting in the service definition may hold one: replaced, the user kept.
std::string withoutURLPasswords(std::string text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = text.find_first_of("/@ \t\r\n\"'", start);
    if (end == std::string::npos || text[end] != '@') continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > end) continue;
    text.replace(colon + 1, end - colon - 1, "[retirada]");
  }
  return text;
}

}  // namespace

std::vector<BundleFile> gatherBundleFiles(const std::string& configPath, const Result<Config>& config,
                                          const DiagnosisReport& report, const std::string& adminListen) {
  return {
      {"diagnostico.txt", "el diagnóstico, paso a paso", reportText(report)},
      {"diagnostico.json", "el mismo diagnóstico en JSON", reportJSON(report)},
      {"agente/status.json", "/api/status del agente en marcha", fromAgent(adminListen, "/api/status")},
      {"agente/metrics.txt", "/metrics del agente en marcha", fromAgent(adminListen, "/metrics")},
      {"agente/requests.json", "/api/requests: las últimas peticiones reenviadas",
       fromAgent(adminListen, "/api/requests")},
      {"config.json", "la configuración (" + configPath + ") sin el token", configurationText(configPath, config)},
      {"agent.log", "las últimas " + std::to_string(kBundleLogLines) + " líneas del registro", logText(configPath)},
      {"versiones.txt", "versiones del agente, OpenSSL y libcurl, y el sistema operativo", versionsText()},
      {"servicio.txt", "la definición del servicio", withoutURLPasswords(serviceText())},
  };
}

std::vector<std::string> bundleSecrets(const std::string& configPath, const Result<Config>& config) {
  std::vector<std::string> secrets;
  if (config && !trimSpace(config->Token).empty()) {
    secrets.push_back(config->Token);
    secrets.emplace_back(trimSpace(config->Token));
  }
  // The key as the file holds it and as it is used (in either case).
  const sys::FileContent file = sys::readWholeFile(admin::adminKeyPath(configPath));
  if (file.error) return secrets;
  if (!trimSpace(file.data).empty()) secrets.emplace_back(trimSpace(file.data));
  if (std::string key = admin::adminKeyIn(file.data); !key.empty()) {
    std::string upper = key;
    for (char& c : upper) c = toUpperASCII(c);
    secrets.push_back(std::move(key));  // read back in lower case
    secrets.push_back(std::move(upper));
  }
  return secrets;
}

Result<> writeSupportBundle(const std::string& bundlePath, const std::string& configPath, const Result<Config>& config,
                            const DiagnosisReport& report, const std::string& adminListen) {
  auto bytes = supportBundle(gatherBundleFiles(configPath, config, report, adminListen),
                             bundleSecrets(configPath, config), std::time(nullptr));
  if (!bytes) return fail(bytes.error());
  auto written = sys::replaceOwnerOnlyFile(bundlePath, *bytes);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace vortlin
