#!/usr/bin/env bash
# Builds the Windows executable vortlin-links-agent.exe (and the Windows test
# program) with the MinGW-w64 cross compiler. Usage:
#   bash scripts/build-windows.sh [build folder]     (default: build-windows)
# The static OpenSSL and libcurl come from scripts/build-windows-deps.sh,
# which is run first and returns at once when its cache is filled; the last
# line says which sources they were built from.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
jobs=${JOBS:-$(nproc)}

deps=$(bash scripts/build-windows-deps.sh)
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DVORTLIN_MINGW_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DVORTLIN_BUILD_TESTS=ON -DVORTLIN_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs" --target vortlin-links-agent
if cmake --build "$build" --target help | grep -q '^win32_unit_tests'; then
  cmake --build "$build" -j "$jobs" --target win32_unit_tests
fi
# A thread_local object with a destructor is destroyed after MinGW's emulated
# thread-local storage has freed its memory, so every thread's end would
# break the heap: no such object may be linked in (they all register through
# __cxa_thread_atexit).
for exe in "$build/vortlin-links-agent.exe" "$build/tests/wine/win32_unit_tests.exe"; do
  if [ -f "$exe" ] && x86_64-w64-mingw32-nm "$exe" | grep -q '__cxa_thread_atexit'; then
    echo "$exe: holds a thread_local object with a destructor (breaks the heap under MinGW)" >&2
    exit 1
  fi
done
# Paths compiled into the libraries are read at run time by a service running
# as LocalSystem: none may name a folder of this machine, which on Windows
# would be one any user can create (scripts/build-windows-deps.sh).
if grep -q -a -F "$deps" "$build/vortlin-links-agent.exe"; then
  echo "$build/vortlin-links-agent.exe: names the build machine's folder $deps" >&2
  exit 1
fi
echo "built $PWD/$build/vortlin-links-agent.exe"
echo "libraries: $(cat "$deps/PROVENANCE")"
