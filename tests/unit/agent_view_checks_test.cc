// The running agent's view in a diagnosis: what it shows of each tunnel.
#include "diagnose/agent_view_checks.h"

#include <gtest/gtest.h>

namespace vortlin {
namespace {

// Gathers the steps in the order they are reported. Taking a Result lets a test pass either a
// status or the failure to get one.
std::vector<DiagnosisStep> view(const Result<Status>& status) {
  std::vector<DiagnosisStep> steps;
  reportAgentView(status, "127.0.0.1:7075", [&](DiagnosisStep s) { steps.push_back(std::move(s)); });
  return steps;
}

TunnelStatus tunnel(std::string sub, bool enabled, bool connected, std::string lastError) {
  TunnelStatus t;
  t.Subdomain = std::move(sub);
  t.Enabled = enabled;
  t.Connected = connected;
  // Fixed to true, which is why the detail of a disconnected tunnel below still ends with "destino
  // accesible".
  t.LocalReachable = true;
  t.LastError = std::move(lastError);
  return t;
}

TEST(AgentView, NoAgentAnsweringIsNoFailureOfTheDiagnosis) {
  const auto steps = view(fail("Connection refused"));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "agent");
  // The step passes even though nobody answered; the address and the reason go into its detail.
  EXPECT_TRUE(steps[0].ok);
  EXPECT_NE(steps[0].detail.find("ningún agente responde en 127.0.0.1:7075 (Connection refused)"), std::string::npos);
}

TEST(AgentView, EachEnabledTunnelConnectedOrNotWithWhatEndedItsLastConnection) {
  Status status;
  status.Tunnels = {tunnel("erp", true, true, ""), tunnel("off", false, false, "x"),
                    tunnel("cam", true, false, "registration failed: subdominio ocupado"),
                    tunnel("new", true, false, "")};
  const auto steps = view(status);
  // Four tunnels give three steps: "off" is disabled and is left out despite its error, so index 1
  // is "cam".
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].name, "agent.erp");
  EXPECT_TRUE(steps[0].ok);
  EXPECT_EQ(steps[1].name, "agent.cam");
  EXPECT_FALSE(steps[1].ok);
  EXPECT_EQ(steps[1].detail, "desconectado: registration failed: subdominio ocupado\ndestino accesible");
  EXPECT_NE(steps[1].hint.find("rechazó el registro"), std::string::npos) << steps[1].hint;
  EXPECT_FALSE(steps[2].ok);
  // With no last error the hint says the tunnel has not connected yet, instead of blaming a
  // refused registration.
  EXPECT_NE(steps[2].hint.find("todavía no se conectó"), std::string::npos) << steps[2].hint;
}

}  // namespace
}  // namespace vortlin
