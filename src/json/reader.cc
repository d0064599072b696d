#include "json/reader.h"

#include <limits>

#include "json/event_reader.h"
#include "json/utf8.h"

namespace vortlin::json {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// Builds a Value from basic_parser events. Open containers live on a stack;
// a finished value goes into the container on top, or becomes the root.
class TreeBuilder {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t amounts to no
  // limit.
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

  // A string can arrive in several parts, with on_string bringing the last. Keys share text_ with
  // strings, since one is complete before the next begins.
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
    // The innermost open container is the object this key belongs to. A container nested in the
    // member's value gets its own slot, so the key survives until that value is complete.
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
      // From 9223372036854775808 up the number is kept only as its literal, and integer is not
      // set.
      add(takeNumber(Kind::BigInteger, s));
    }
    return true;
  }
  // The literal decides the kind and the converted double is dropped, so no digits are lost. 1.0
  // and 1e2 count as Fraction though they are whole; 18446744073709551616 is a BigInteger.
  bool on_double(double, bj::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    const bool fraction = number_.find_first_of(".eE") != std::string::npos;
    // The last part is already in number_, so an empty one is passed to avoid adding it twice.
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
    // Arrays get a slot too, though they never use it, so that both stacks keep the same depth.
    keys_.emplace_back();
  }
  // The container leaves both stacks before add runs, so that add sees its parent on top. In
  // {"a":[1]} the finished array finds the object there and is stored under the waiting key "a".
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
    // Checked only once the text is whole: a UTF-8 sequence split between two parts would look
    // invalid in each.
    utf8::makeValid(out);
    return out;
  }
  Value takeNumber(Kind kind, bj::string_view last) {
    number_.append(last.data(), last.size());
    Value v;
    v.kind = kind;
    v.text = std::move(number_);
    // A moved-from string has an unspecified value, so it is cleared before the next number is
    // gathered.
    number_.clear();
    return v;
  }

  Value root_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;  // pending member key, one per open container
  std::string text_;               // string or key being assembled
  std::string number_;             // number literal being assembled
};

Result<Value> parseValue(std::string_view text, bool firstOnly) {
  // The text goes in as one piece, which meets the reader's minimum for the first piece. finish
  // then tells the parser that nothing follows, which completes a number at the very end.
  EventReader<TreeBuilder> reader;
  reader.write(text);
  if (auto r = reader.finish(firstOnly); !r) return fail(std::move(r.error()));
  return reader.handler().takeRoot();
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
    // Both sides can match with different widths: the Kelvin sign U+212A takes 3 bytes and folds
    // to k, which takes 1. Each view therefore advances by its own width. Invalid bytes decode to
    // U+FFFD with width 1, so two different bad bytes compare equal.
    if (ra.value != rb.value && utf8::fold(ra.value) != utf8::fold(rb.value)) return false;
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

const Value* member(const Value& object, std::string_view key) {
  for (const Member& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Result<> forEachField(const Value& object, std::span<const std::string_view> keys,
                      const std::function<Result<>(std::size_t, const Value&)>& apply) {
  // A repeated key is applied each time, so with the decoders below the last non-null value wins.
  for (const Member& m : object.members) {
    std::size_t found = keys.size();
    // All keys are tried exactly before any is tried by folding: with keys "ID" and "id", a member
    // "id" selects index 1, not 0.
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
  return Error("json: cannot unmarshal " + what + " into " + into + " of type " + std::string(wanted));
}

// As in the other decoders, out is written only after the kind check, so an error leaves it
// unchanged.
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
  // The kind counts, not the numeric value: 1.0 is a Fraction and is refused.
  if (v.kind != Kind::Int64) return fail(wrongKind(v, field, "int64"));
  out = v.integer;
  return {};
}

}  // namespace vortlin::json
