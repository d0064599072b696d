# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model, needed for std::thread and std::jthread).
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DVORTLIN_MINGW_DEPS=/var/cache/vortlin-mingw/openssl-<v>-curl-<v>
#
# VORTLIN_MINGW_DEPS is the prefix written by scripts/build-windows-deps.sh
# (static OpenSSL and libcurl); it may also come from the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORTLIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORTLIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORTLIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORTLIN_MINGW_TRIPLE}-windres)

if(NOT VORTLIN_MINGW_DEPS AND DEFINED ENV{VORTLIN_MINGW_DEPS})
  set(VORTLIN_MINGW_DEPS $ENV{VORTLIN_MINGW_DEPS})
endif()
set(VORTLIN_MINGW_DEPS "${VORTLIN_MINGW_DEPS}" CACHE PATH "Prefix of the MinGW builds of OpenSSL and libcurl")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORTLIN_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VORTLIN_MINGW_TRIPLE} ${VORTLIN_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests built for Windows run under Wine.
find_program(VORTLIN_WINE wine)
if(VORTLIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORTLIN_WINE})
endif()
