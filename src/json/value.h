// A small JSON document tree that keeps what record decoding needs and the
// generic Boost.JSON DOM loses: members in document order (duplicates kept),
// and numbers classified as signed 64-bit integer, out-of-range integer, or
// number with fraction/exponent. Strings are valid UTF-8 (invalid bytes in the
// input have already been replaced by U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vortlin::json {

enum class Kind {
  Null,
  Bool,
  Int64,       // integer literal within the signed 64-bit range
  BigInteger,  // integer literal outside the signed 64-bit range
  Fraction,    // number with fraction or exponent
  String,
  Array,
  Object,
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;             // String: the unescaped text; numbers: the literal
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order

  bool isNull() const noexcept { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  Value value;
};

// The JSON name of a kind, for error texts ("string", "number", "object", ...).
const char* kindName(Kind kind) noexcept;

}  // namespace vortlin::json
