#include "host/diagnose_command.h"

#include <chrono>

#include "build_constants.h"
#include "config/config_file.h"
#include "diagnose/diagnosis.h"
#include "host/admin_client.h"
#include "host/platform.h"
#include "host/status_command.h"
#include "host/support_bundle_files.h"
#include "runtime/instant_text.h"

namespace vortlin {

int runDiagnoseCommand(const CommandLine& line, std::ostream& out, std::ostream& err) {
  const platform::UTF8Console console;
  const Result<Config> config = loadConfig(line.configPath);
  const std::string adminListen = adminListenOf(line.configPath);

  DiagnosisOptions options;
  options.adminAddress = adminListen;
  options.agentStatus = [&adminListen]() -> Result<Status> {
    auto body = fetchFromAgent(adminListen, "/api/status");
    if (!body) return fail(body.error());
    return decodeStatusDocument(*body);
  };
  if (!line.json) {
    out << "Diagnóstico de Vortlin Links Agent v" << kAgentVersion << " ("
        << formatInstant(std::chrono::system_clock::now()) << "), configuración " << line.configPath << "\n"
        << std::flush;
  }
  const StepSink show = [&](const DiagnosisStep& step) {
    if (!line.json) out << stepText(step) << std::flush;
  };
  const DiagnosisReport report = runDiagnosis(config, line.configPath, options, show);
  if (line.json) {
    out << reportJSON(report) << std::flush;
  } else {
    out << reportSummary(report) << std::flush;
  }

  bool bundled = true;
  if (!line.bundlePath.empty()) {
    std::ostream& to = line.json ? err : out;
    if (auto written = writeSupportBundle(line.bundlePath, line.configPath, config, report, adminListen); !written) {
      to << "ERROR: no se pudo escribir el paquete de soporte: " << written.error().message() << "\n" << std::flush;
      bundled = false;
    } else {
      to << "Paquete de soporte escrito en " << line.bundlePath << "\n" << std::flush;
    }
  }
  return report.ok() && bundled ? 0 : 1;
}

}  // namespace vortlin
