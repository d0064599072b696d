/*
 * Feeds JSON status documents to the decoder and checks the two things made from them: the text
 * lines, one for each tunnel, and the verdict on whether all enabled tunnels are connected.
 * Documents of the wrong shape must be refused by the decoder, before either is computed.
 */
#include "host/status_command.h"

#include <gtest/gtest.h>

#include <string>

namespace vortlin {
namespace {

struct DocumentCase {
  const char* label;
  const char* body;
  const char* lines;  // nullptr: the document is refused
  bool allConnected;
};

class StatusDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(StatusDocument, GivesTheLinesAndTheVerdict) {
  const DocumentCase& c = GetParam();
  Result<Status> status = decodeStatusDocument(c.body);
  // A null pointer and an empty string mean different things here: null expects a refusal, while
  // "" expects a valid document that lists no tunnels.
  if (!c.lines) {
    EXPECT_FALSE(status) << c.body;
    return;
  }
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(statusLines(*status), c.lines);
  EXPECT_EQ(allEnabledConnected(*status), c.allConnected);
}

// A null tunnel list is accepted as empty and counts as all connected, but a missing list is
// refused. Fields absent from a tunnel do not cause a refusal: without public_url the separators
// on both sides of it remain, giving the four spaces in "A    conectado", and without
// local_reachable the target is shown as not reachable. That target state does not affect the
// verdict, which looks only at enabled and connected.
INSTANTIATE_TEST_SUITE_P(
    Documents, StatusDocument,
    ::testing::Values(
        DocumentCase{"NoTunnels", R"({"version":"0.6.2","tunnels":null})", "", true},
        DocumentCase{"ConnectedAndReachable",
                     R"({"tunnels":[{"name":"ERP","public_url":"https://erp.example","enabled":true,)"
                     R"("connected":true,"local_reachable":true}]})",
                     "ERP  https://erp.example  conectado  destino accesible\n", true},
        DocumentCase{"DownWithError",
                     R"({"tunnels":[{"name":"ERP","public_url":"https://erp.example","enabled":true,)"
                     R"("connected":false,"local_reachable":false,"last_error":"dial tcp: refused"}]})",
                     "ERP  https://erp.example  desconectado  destino no accesible  último error: dial tcp: refused\n",
                     false},
        // A disabled tunnel is never connected and does not count.
        DocumentCase{"DisabledDoesNotCount",
                     R"({"tunnels":[{"name":"A","public_url":"https://a.example","enabled":true,"connected":true,)"
                     R"("local_reachable":true},{"name":"B","public_url":"https://b.example","enabled":false}]})",
                     "A  https://a.example  conectado  destino accesible\nB  https://b.example  desactivado\n", true},
        DocumentCase{"OneOfTwoDown",
                     R"({"tunnels":[{"name":"A","enabled":true,"connected":true},)"
                     R"({"name":"B","enabled":true,"connected":false}]})",
                     "A    conectado  destino no accesible\nB    desconectado  destino no accesible\n", false},
        DocumentCase{"NotJSON", "<html>", nullptr, false}, DocumentCase{"NotAnObject", "[1]", nullptr, false},
        DocumentCase{"NoTunnelList", R"({"version":"0.6.2"})", nullptr, false},
        DocumentCase{"TunnelNotAnObject", R"({"tunnels":[1]})", nullptr, false}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vortlin
