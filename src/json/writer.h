// A small JSON writer for the exact forms this program sends and stores:
// compact (frames, API replies) or pretty (the configuration file: two-blank
// indent, ": " after keys, "[]" and "{}" for empty containers, no final line
// feed). Keys are written in the order the caller writes them. Strings are
// escaped HTML-safe: <, > and & as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028/\u2029, control characters as \n \r \t \b \f or \u00XX, and every
// byte that is not valid UTF-8 as \ufffd.
// Not thread-safe; one writer per document. The caller writes a well-formed
// document: key() only directly inside an object and followed by exactly one
// value; every begin matched by its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vortlin::json {

class Writer {
 public:
  enum class Style { Compact, Pretty };

  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out, Style style = Style::Compact);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  // Writes "text" without escaping. REQUIRES: text needs no escaping (e.g. Base64).
  void preEscapedString(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();

  std::string& out() noexcept { return out_; }

 private:
  void beforeValue();
  void newlineAndIndent();

  std::string& out_;
  Style style_;
  // One entry per open container: how many elements it holds so far.
  std::vector<std::size_t> counts_;
  bool afterKey_ = false;
};

// Appends `text` as a quoted JSON string with the escaping rules above.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace vortlin::json
