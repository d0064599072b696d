#include "diagnose/diagnosis_report.h"

#include <algorithm>
#include <string_view>

namespace vortlin {
namespace {

constexpr std::string_view kIndent = "    ";

// Every line of `text` indented, `lead` before the first.
void appendIndented(std::string& out, std::string_view text, std::string_view lead) {
  // As wide as the lead shows: one blank per character, not per byte.
  const auto shown = std::count_if(lead.begin(), lead.end(), [](char c) { return (c & 0xC0) != 0x80; });
  const std::string pad(static_cast<std::size_t>(shown), ' ');
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out += kIndent;
    out += first ? lead : std::string_view(pad);
    out += text.substr(0, end);
    out += '\n';
    first = false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

bool DiagnosisReport::ok() const {
  return !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const DiagnosisStep& s) { return s.ok; });
}

std::string stepText(const DiagnosisStep& s) {
  std::string out = s.ok ? "✓ " : "✗ ";
  out += s.title;
  out += "  (" + std::to_string(s.elapsed.count()) + " ms)\n";
  appendIndented(out, s.detail, "");
  if (!s.ok && !s.hint.empty()) appendIndented(out, s.hint, "Qué hacer: ");
  return out;
}

std::string reportSummary(const DiagnosisReport& report) {
  if (report.steps.empty()) return "✗ No se comprobó nada.\n";
  const auto failed = static_cast<std::size_t>(
      std::count_if(report.steps.begin(), report.steps.end(), [](const DiagnosisStep& s) { return !s.ok; }));
  const std::string total = std::to_string(report.steps.size());
  if (failed == 0) return "Todo en orden: " + total + " pasos comprobados.\n";
  return (failed == 1 ? std::string("Falló 1") : "Fallaron " + std::to_string(failed)) + " de " + total + " pasos.\n";
}

std::string reportText(const DiagnosisReport& report) {
  std::string out;
  for (const DiagnosisStep& s : report.steps) out += stepText(s);
  return out + reportSummary(report);
}

void writeStepJSON(json::Writer& w, const DiagnosisStep& step) {
  w.beginObject();
  w.key("name");
  w.string(step.name);
  w.key("title");
  w.string(step.title);
  w.key("ok");
  w.boolean(step.ok);
  w.key("elapsed_ms");
  w.integer(step.elapsed.count());
  w.key("detail");
  w.string(step.detail);
  w.key("hint");
  w.string(step.hint);
  w.endObject();
}

void writeReportJSON(json::Writer& w, const DiagnosisReport& report) {
  w.beginObject();
  w.key("ok");
  w.boolean(report.ok());
  w.key("steps");
  w.beginArray();
  for (const DiagnosisStep& s : report.steps) writeStepJSON(w, s);
  w.endArray();
  w.endObject();
}

std::string reportJSON(const DiagnosisReport& report) {
  std::string out;
  json::Writer w(out);
  writeReportJSON(w, report);
  out += '\n';
  return out;
}

}  // namespace vortlin
