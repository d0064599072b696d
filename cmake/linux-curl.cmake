# A trimmed static libcurl from scripts/build-linux-curl.sh instead of the
# system's shared one (included from the top-level CMakeLists when
# VORTLIN_CURL_PREFIX is set). Defines the CURL::libcurl target that
# find_package(CURL) would, and VORTLIN_BUNDLED_CURL_SOURCE, the source it
# was built from (the agent reports it); OpenSSL, nghttp2 and zlib stay shared
# system libraries. REQUIRES: OpenSSL::SSL and Threads::Threads defined before,
# cmake/debian_packages.cmake included.
include(${CMAKE_CURRENT_LIST_DIR}/bundled-sources.cmake)
if(NOT EXISTS "${VORTLIN_CURL_PREFIX}/lib/libcurl.a" OR NOT EXISTS "${VORTLIN_CURL_PREFIX}/include/curl/curl.h")
  message(FATAL_ERROR "VORTLIN_CURL_PREFIX (\"${VORTLIN_CURL_PREFIX}\") holds no static libcurl; "
                      "run scripts/build-linux-curl.sh and pass the prefix it prints")
endif()
vortlin_bundled_sources("${VORTLIN_CURL_PREFIX}" libcurl VORTLIN_BUNDLED_CURL_SOURCE)
vortlin_find_package(ZLIB DEBIAN build zlib1g-dev)
find_library(VORTLIN_NGHTTP2_LIBRARY NAMES nghttp2)
vortlin_require_found(VORTLIN_NGHTTP2_LIBRARY "No libnghttp2 for the bundled libcurl" build libnghttp2-dev)

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${VORTLIN_CURL_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VORTLIN_CURL_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${VORTLIN_NGHTTP2_LIBRARY};ZLIB::ZLIB;OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
message(STATUS "libcurl: static from ${VORTLIN_CURL_PREFIX} (${VORTLIN_BUNDLED_CURL_SOURCE})")
