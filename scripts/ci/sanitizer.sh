#!/usr/bin/env bash
# Builds the unit and integration tests (and the two executables the
# integration tests start) with sanitizers and runs them; any report fails.
# Usage: scripts/ci/sanitizer.sh address,undefined|thread [build folder]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
sanitize=${1:?address,undefined or thread}
case $sanitize in
  address,undefined) build=${2:-$root/build-asan} ;;
  thread) build=${2:-$root/build-tsan} ;;
  *) echo "unknown sanitizer set: $sanitize" >&2; exit 2 ;;
esac

# -O1 keeps the sanitizer builds quick to compile and still fast to run;
# UBSan findings are fatal, not printed and passed over.
flags="-O1 -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$flags" -DVORTLIN_SANITIZE="$sanitize" \
  -DVORTLIN_BUILD_TESTS=ON -DVORTLIN_BUILD_BENCH=OFF >/dev/null
log "building unit_tests and integration_tests with -fsanitize=$sanitize"
cmake --build "$build" -j "$jobs" --target unit_tests integration_tests

# The binaries are run directly: one process per binary instead of one per
# test case keeps the start-up cost of the sanitizer runtimes out.
status=0
for t in unit_tests integration_tests; do
  log "running $t under -fsanitize=$sanitize"
  if ! "$build/tests/$t" --gtest_brief=1 ${GTEST_FILTER:+--gtest_filter=$GTEST_FILTER}; then
    echo "$t failed under -fsanitize=$sanitize" >&2
    status=1
  fi
done
exit $status
