/*
 * Turns a kind into a fixed word: the three number kinds share "number", and a value outside the
 * enum gives "value".
 */
#include "json/value.h"

namespace vortlin::json {

const char* kindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int64:
    case Kind::BigInteger:
    case Kind::Fraction: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

}  // namespace vortlin::json
