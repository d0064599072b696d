# Dependencies of the Windows build (included from the top-level CMakeLists
# when WIN32): static OpenSSL, libcurl and minizip from scripts/build-windows-deps.sh,
# Boost header-only from the host's Debian packages. Defines the same target
# names that the Linux build gets from find_package, and
# VORTLIN_BUNDLED_OPENSSL_SOURCE and VORTLIN_BUNDLED_CURL_SOURCE, the sources
# the two were built from (the agent reports them).
include(${CMAKE_CURRENT_LIST_DIR}/bundled-sources.cmake)
if(NOT VORTLIN_MINGW_DEPS OR NOT EXISTS "${VORTLIN_MINGW_DEPS}/lib/libssl.a"
   OR NOT EXISTS "${VORTLIN_MINGW_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "VORTLIN_MINGW_DEPS (\"${VORTLIN_MINGW_DEPS}\") holds no MinGW OpenSSL/libcurl; "
                      "run scripts/build-windows-deps.sh and pass the prefix it prints")
endif()
vortlin_bundled_sources("${VORTLIN_MINGW_DEPS}" openssl VORTLIN_BUNDLED_OPENSSL_SOURCE)
vortlin_bundled_sources("${VORTLIN_MINGW_DEPS}" libcurl VORTLIN_BUNDLED_CURL_SOURCE)
message(STATUS "OpenSSL: static, ${VORTLIN_BUNDLED_OPENSSL_SOURCE}; libcurl: static, ${VORTLIN_BUNDLED_CURL_SOURCE}")

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${VORTLIN_MINGW_DEPS}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VORTLIN_MINGW_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${VORTLIN_MINGW_DEPS}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

find_library(VORTLIN_MINGW_ZLIB NAMES libz.a z REQUIRED)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${VORTLIN_MINGW_DEPS}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VORTLIN_MINGW_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;${VORTLIN_MINGW_ZLIB};ws2_32;crypt32;bcrypt;wldap32")

# zlib's minizip (the support bundle's .zip), which scripts/build-windows-deps.sh
# builds beside the prefix above.
cmake_path(GET VORTLIN_MINGW_DEPS PARENT_PATH VORTLIN_MINGW_CACHE_ROOT)
set(VORTLIN_MINGW_MINIZIP "${VORTLIN_MINGW_CACHE_ROOT}/minizip" CACHE PATH "MinGW minizip from scripts/build-windows-deps.sh")
if(NOT EXISTS "${VORTLIN_MINGW_MINIZIP}/lib/libminizip.a")
  message(FATAL_ERROR "VORTLIN_MINGW_MINIZIP (\"${VORTLIN_MINGW_MINIZIP}\") holds no MinGW minizip; "
                      "run scripts/build-windows-deps.sh")
endif()
add_library(Minizip::minizip STATIC IMPORTED GLOBAL)
set_target_properties(Minizip::minizip PROPERTIES
  IMPORTED_LOCATION "${VORTLIN_MINGW_MINIZIP}/lib/libminizip.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VORTLIN_MINGW_MINIZIP}/include/minizip"
  INTERFACE_LINK_LIBRARIES "${VORTLIN_MINGW_ZLIB}")

# Only the boost folder of the host's headers, so that no Linux system header
# can shadow MinGW's. URL and JSON are compiled from their src.hpp in
# cmake/boost_compiled.cc (the library vortlin_boost_compiled, below).
set(VORTLIN_BOOST_INCLUDE "${CMAKE_BINARY_DIR}/boost-include")
if(NOT EXISTS "${VORTLIN_BOOST_INCLUDE}/boost")
  file(MAKE_DIRECTORY "${VORTLIN_BOOST_INCLUDE}")
  file(CREATE_LINK /usr/include/boost "${VORTLIN_BOOST_INCLUDE}/boost" SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VORTLIN_BOOST_INCLUDE}"
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;BOOST_URL_NO_LIB;BOOST_JSON_NO_LIB"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
foreach(component url json)
  add_library(Boost::${component} INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::${component} PROPERTIES INTERFACE_LINK_LIBRARIES "Boost::headers;vortlin_boost_compiled")
endforeach()

# Windows 10 API level; Unicode Win32 calls are made explicitly (the W forms).
# _POSIX_THREAD_SAFE_FUNCTIONS: MinGW's localtime_r and gmtime_r.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS)
# Boost-heavy translation units exceed the default COFF section count.
add_compile_options(-Wa,-mbig-obj)
# One self-contained executable: libstdc++, libgcc and winpthread inside.
add_link_options(-static)

# The compiled parts of Boost.URL and Boost.JSON, which every user of either
# links (made after the options above, which it needs).
add_library(vortlin_boost_compiled STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_compiled.cc)
target_link_libraries(vortlin_boost_compiled PUBLIC Boost::headers)
