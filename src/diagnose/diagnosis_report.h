// A diagnosis of the agent's roads, step by step: the record of one step,
// the report of a whole run, and the two ways it is read — lines for people
// ("✓"/"✗", the detail below, a hint for every failed step) and JSON for
// scripts. Plain values; the functions are pure.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "json/writer.h"

namespace vortlin {

struct DiagnosisStep {
  std::string name;   // stable key for scripts: "gateway.tls", "target.erp-norte.tcp"
  std::string title;  // what was checked, for people (Spanish)
  bool ok = false;
  std::chrono::milliseconds elapsed{0};
  std::string detail;  // what was found; may hold several lines
  std::string hint;    // a failed step: what to do or whom to ask; empty when ok
};

struct DiagnosisReport {
  std::vector<DiagnosisStep> steps;

  // Every step passed. A report without steps did not pass.
  bool ok() const;
};

// One step for people: "✓ Title  (12 ms)" (or "✗"), its detail indented
// below, and for a failed step its hint after "Qué hacer: ". Ends with a
// line feed.
std::string stepText(const DiagnosisStep& step);
// The last line: all passed, or how many of how many failed.
std::string reportSummary(const DiagnosisReport& report);
// Every step's text, then the summary.
std::string reportText(const DiagnosisReport& report);

// {"name","title","ok","elapsed_ms","detail","hint"}: every key always there.
void writeStepJSON(json::Writer& w, const DiagnosisStep& step);
// {"ok": bool, "steps": [...]}
void writeReportJSON(json::Writer& w, const DiagnosisReport& report);
// The same, compact, with a final line feed.
std::string reportJSON(const DiagnosisReport& report);

}  // namespace vortlin
