// The two readings of a diagnosis: lines for people, JSON for scripts.
#include "diagnose/diagnosis_report.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;

// One passed and one failed step, so each test can reach the other cases by flipping an `ok` flag
// on its own copy. The passed step carries a hint on purpose: the exact text comparison fails if
// that hint is ever printed.
DiagnosisReport sample() {
  return {{
      {"config", "Configuración", true, 0ms, "agente: a1\ngateway: gw:7001", "never shown"},
      {"gateway.tcp", "Conexión TCP con el gateway", false, 10012ms, "gw:7001: sin respuesta",
       "Pida a TI que permita la salida\nhacia gw:7001."},
  }};
}

TEST(DiagnosisReport, PeopleReadOneMarkedLinePerStepTheDetailBelowAndTheHintOfFailures) {
  // Every line of a multi-line detail gets four spaces. The hint's second line gets fifteen, the
  // four plus the eleven columns of "Qué hacer: ", counted in characters because the é takes two
  // bytes in UTF-8.
  EXPECT_EQ(reportText(sample()),
            "✓ Configuración  (0 ms)\n"
            "    agente: a1\n"
            "    gateway: gw:7001\n"
            "✗ Conexión TCP con el gateway  (10012 ms)\n"
            "    gw:7001: sin respuesta\n"
            "    Qué hacer: Pida a TI que permita la salida\n"
            "               hacia gw:7001.\n"
            "Falló 1 de 2 pasos.\n");
}

TEST(DiagnosisReport, TheSummaryCountsFailuresAndNothingCheckedIsNoSuccess) {
  DiagnosisReport all = sample();
  all.steps[1].ok = true;
  EXPECT_TRUE(all.ok());
  EXPECT_EQ(reportSummary(all), "Todo en orden: 2 pasos comprobados.\n");
  // A report without steps has no failure either, yet ok() must be false.
  DiagnosisReport none;
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(reportSummary(none), "✗ No se comprobó nada.\n");
  DiagnosisReport two = sample();
  two.steps[0].ok = false;
  // Two failures take the plural verb; the single failure of the unchanged sample reads "Falló 1
  // de 2 pasos."
  EXPECT_EQ(reportSummary(two), "Fallaron 2 de 2 pasos.\n");
}

TEST(DiagnosisReport, ScriptsReadEveryKeyOfEveryStep) {
  const std::string text = reportJSON(sample());
  ASSERT_EQ(text.back(), '\n');
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_EQ(doc->members.size(), 2u);
  EXPECT_EQ(doc->members[0].key, "ok");
  EXPECT_FALSE(doc->members[0].value.boolean);
  const json::Value& steps = doc->members[1].value;
  ASSERT_EQ(steps.items.size(), 2u);
  // Keys are compared by position, so reordering them fails too. The passed step must also have
  // its "hint" key, although the text omits that hint.
  const char* keys[] = {"name", "title", "ok", "elapsed_ms", "detail", "hint"};
  for (const json::Value& step : steps.items) {
    ASSERT_EQ(step.members.size(), std::size(keys));
    for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(step.members[i].key, keys[i]);
  }
  const json::Value& failed = steps.items[1];
  EXPECT_EQ(failed.members[0].value.text, "gateway.tcp");
  EXPECT_FALSE(failed.members[2].value.boolean);
  EXPECT_EQ(failed.members[3].value.integer, 10012);
  EXPECT_EQ(failed.members[5].value.text, "Pida a TI que permita la salida\nhacia gw:7001.");
}

}  // namespace
}  // namespace vortlin
