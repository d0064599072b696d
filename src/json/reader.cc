#include "json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include <exception>
#include <limits>

#include "json/utf8.h"

namespace vortlin::json {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// Deep enough for any document this program exchanges, shallow enough that
// tearing down the tree recursively cannot exhaust a thread's stack.
constexpr std::size_t maxDepth = 1000;

// Builds a Value from basic_parser events. Open containers live on a stack;
// a finished value goes into the container on top, or becomes the root.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Value takeRoot() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    open(Kind::Array);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) {
    open(Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }

  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    Value v;
    v.kind = Kind::String;
    v.text = takeText(s);
    add(std::move(v));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    keys_.back() = takeText(s);
    return true;
  }

  bool on_number_part(bj::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, error_code&) {
    Value v = takeNumber(Kind::Int64, s);
    v.integer = i;
    add(std::move(v));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, error_code&) {
    // Integers within int64 arrive through on_int64; this is only a fallback.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Value v = takeNumber(Kind::Int64, s);
      v.integer = static_cast<std::int64_t>(u);
      add(std::move(v));
    } else {
      add(takeNumber(Kind::BigInteger, s));
    }
    return true;
  }
  bool on_double(double, bj::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    const bool fraction = number_.find_first_of(".eE") != std::string::npos;
    add(takeNumber(fraction ? Kind::Fraction : Kind::BigInteger, {}));
    return true;
  }

  bool on_bool(bool b, error_code&) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    add(std::move(v));
    return true;
  }
  bool on_null(error_code&) {
    add(Value{});
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  void open(Kind kind) {
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    add(std::move(v));
    return true;
  }
  void add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Value& top = stack_.back();
    if (top.kind == Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(Member{std::move(keys_.back()), std::move(v)});
    }
  }
  std::string takeText(bj::string_view last) {
    text_.append(last.data(), last.size());
    std::string out = std::move(text_);
    text_.clear();
    utf8::makeValid(out);
    return out;
  }
  Value takeNumber(Kind kind, bj::string_view last) {
    number_.append(last.data(), last.size());
    Value v;
    v.kind = kind;
    v.text = std::move(number_);
    number_.clear();
    return v;
  }

  Value root_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;  // pending member key, one per open container
  std::string text_;               // string or key being assembled
  std::string number_;             // number literal being assembled
};

std::string describeChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[b >> 4] + hex[b & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape "\uXXXX" at text[i], or -1.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool mayHoldSurrogateEscape(std::string_view text) {
  for (std::size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    const long unit = escapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDFFF) return true;
  }
  return false;
}

// The parser refuses an escaped surrogate that is not part of a pair; JSON
// readers commonly read it as U+FFFD instead, and so does this one. Rewrites
// each such escape to "\ufffd" (same length, so error offsets stay true).
// Returns false when nothing needed rewriting.
bool replaceLoneSurrogates(std::string_view text, std::string& out) {
  if (!mayHoldSurrogateEscape(text)) return false;
  out.assign(text);
  bool inString = false;
  bool changed = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < out.size()) {
      const long unit = escapedUnit(out, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long next = escapedUnit(out, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;  // a valid pair
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out.replace(i + 2, 4, "fffd");
        changed = true;
        i += 5;
        continue;
      }
      ++i;  // skip the escaped character
    }
  }
  return changed;
}

Result<Value> parseValue(std::string_view text, bool firstOnly) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("invalid character U+FEFF (byte-order mark) looking for beginning of value");
  }
  std::string mended;
  if (replaceLoneSurrogates(text, mended)) text = mended;
  bj::parse_options options;
  options.max_depth = maxDepth;
  options.allow_invalid_utf8 = true;
  try {
    bj::basic_parser<TreeBuilder> parser(options);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec == bj::error::incomplete) return fail("unexpected end of JSON input");
    if (ec) {
      std::string where = used < text.size() ? " at " + describeChar(text[used]) : "";
      return fail("invalid JSON: " + ec.message() + where + " (offset " +
                  std::to_string(used) + ")");
    }
    if (!firstOnly && used != text.size()) {
      return fail("invalid character " + describeChar(text[used]) +
                  " after top-level value (offset " + std::to_string(used) + ")");
    }
    return parser.handler().takeRoot();
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseValue(text, false); }

Result<Value> parseFirst(std::string_view text) { return parseValue(text, true); }

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto ca = static_cast<unsigned char>(a[0]);
    const auto cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && utf8::fold(ca) != utf8::fold(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    const utf8::Rune ra = utf8::decode(a);
    const utf8::Rune rb = utf8::decode(b);
    if (ra.value != rb.value && utf8::fold(ra.value) != utf8::fold(rb.value)) return false;
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

Result<> forEachField(const Value& object, std::span<const std::string_view> keys,
                      const std::function<Result<>(std::size_t, const Value&)>& apply) {
  for (const Member& m : object.members) {
    std::size_t found = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == m.key) {
        found = i;
        break;
      }
    }
    if (found == keys.size()) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (equalFold(keys[i], m.key)) {
          found = i;
          break;
        }
      }
    }
    if (found == keys.size()) continue;
    if (auto r = apply(found, m.value); !r) return r;
  }
  return {};
}

Error wrongKind(const Value& v, std::string_view field, std::string_view wanted) {
  std::string what = kindName(v.kind);
  if (v.kind == Kind::BigInteger || v.kind == Kind::Fraction) what += " " + v.text;
  const std::string into = field.empty() ? "value" : "field " + std::string(field);
  return Error("json: cannot unmarshal " + what + " into " + into + " of type " +
               std::string(wanted));
}

Result<> decodeText(const Value& v, std::string_view field, std::string& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::String) return fail(wrongKind(v, field, "string"));
  out = v.text;
  return {};
}

Result<> decodeBool(const Value& v, std::string_view field, bool& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Bool) return fail(wrongKind(v, field, "bool"));
  out = v.boolean;
  return {};
}

Result<> decodeInt64(const Value& v, std::string_view field, std::int64_t& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Int64) return fail(wrongKind(v, field, "int64"));
  out = v.integer;
  return {};
}

}  // namespace vortlin::json
