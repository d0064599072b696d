#include "diagnose/diagnosis.h"

#include "diagnose/agent_view_checks.h"
#include "diagnose/gateway_checks.h"
#include "diagnose/target_checks.h"

namespace vortlin {

DiagnosisReport runDiagnosis(const Result<Config>& config, const std::string& configPath,
                             const DiagnosisOptions& options, const StepSink& onStep) {
  DiagnosisReport report;
  const StepSink emit = [&](DiagnosisStep step) {
    if (onStep) onStep(step);
    report.steps.push_back(std::move(step));
  };
  if (!config) {
    reportUnreadableConfiguration(configPath, config.error(), emit);
  } else {
    if (checkConfiguration(*config, emit)) checkGatewayRoad(*config, options.timeout, emit);
    checkTargets(*config, options.timeout, emit);
  }
  if (options.agentStatus) reportAgentView(options.agentStatus(), options.adminAddress, emit);
  return report;
}

}  // namespace vortlin
