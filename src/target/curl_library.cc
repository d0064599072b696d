#include "target/curl_library.h"

#include <curl/curl.h>

#include <mutex>

namespace vortlin {

void ensureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace vortlin
