// The decoder's two paths, so that tests can hold the wide one to the plain
// one on the same inputs. Everything else calls base64::decode, which takes
// the fastest path the processor has. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin::base64::detail {

enum class DecodePath {
  scalar,   // a table look-up per character: every processor
  fastest,  // 32 characters per step where the processor has AVX2, else scalar
};

// Decodes like base64::decode (same results, same errors) along `path`.
Result<std::string> decodeUsing(std::string_view text, DecodePath path);

// Whether DecodePath::fastest takes wide steps on this processor.
bool wideDecodeAvailable();

}  // namespace vortlin::base64::detail
