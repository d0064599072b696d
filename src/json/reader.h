// Reading JSON text into a Value (Boost.JSON basic_parser events), and the
// helpers that decode a Value onto pre-filled records:
//  - keys match a field exactly or, failing that, by Unicode simple case folding;
//  - unknown keys are ignored, members are applied in document order;
//  - null leaves a field as it was;
//  - a value of the wrong kind is an error.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace vortlin::json {

// The whole text must be exactly one JSON value with only white space around
// it. A UTF-8 byte-order mark makes it invalid. Invalid UTF-8 inside strings
// and keys becomes U+FFFD (one per bad byte), and so does an escaped UTF-16
// surrogate that is not part of a pair. Nesting deeper than 1000 containers
// is refused. Error texts are the reader's own ("unexpected end of JSON
// input", "invalid character 'x' after top-level value ...").
Result<Value> parse(std::string_view text);

// Reads the first JSON value of `text` and ignores whatever follows it. The
// text is treated as ending where it ends (a number at its very end is complete).
Result<Value> parseFirst(std::string_view text);

// True when `a` and `b` are equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// Walks the members of `object` (which must be Kind::Object) in document order.
// For each member whose key matches one of `keys` (exactly first, else by case
// folding), calls apply(index into keys, member value); stops at its first error.
Result<> forEachField(const Value& object, std::span<const std::string_view> keys,
                      const std::function<Result<>(std::size_t, const Value&)>& apply);

// The value of the first member of `object` whose key is exactly `key`, or
// nullptr when there is none (or `object` is no object).
const Value* member(const Value& object, std::string_view key);

// Field decoders: null leaves `out` as it was; another wrong kind is an error
// naming `field`.
Result<> decodeText(const Value& v, std::string_view field, std::string& out);
Result<> decodeBool(const Value& v, std::string_view field, bool& out);
Result<> decodeInt64(const Value& v, std::string_view field, std::int64_t& out);

// Error for a value of the wrong kind, e.g. "json: cannot unmarshal number into
// field name of type string"; an out-of-range or fractional number shows its
// literal ("number 1.5"); an empty `field` reads "into value of type ...".
Error wrongKind(const Value& v, std::string_view field, std::string_view wanted);

}  // namespace vortlin::json
