/*
 * Expands the secrets into a duplicate-free list of spellings, sorts it by length and runs one
 * replacement pass per spelling, each over the output of the pass before.
 */
#include "diagnose/secret_scrub.h"

#include <algorithm>

#include "base/log.h"
#include "json/writer.h"

namespace vortlin {
namespace {

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Through unsigned char a byte such as 0xC3 shifts to index 12 and gives %C3; a negative char
    // would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string jsonEscaped(std::string_view s) {
  std::string quoted;
  json::appendQuoted(quoted, s);
  // Drops the quotes appendQuoted puts around the text, as the secret may sit in the middle of a
  // longer JSON string.
  return quoted.substr(1, quoted.size() - 2);
}

void replaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), kScrubbedSecret);
    // Resumes after the marker, so a secret that occurs in the marker's own text is not found
    // again in this pass.
    at += kScrubbedSecret.size();
  }
}

}  // namespace

std::string scrubSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (std::string form : {s, jsonEscaped(s), log::safeMessage(s), percentEncoded(s)}) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
  }
  // Longest first, so no form is left half replaced by a shorter one inside it.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& form : forms) replaceAll(out, form);
  return out;
}

}  // namespace vortlin
