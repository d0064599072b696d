#!/usr/bin/env bash
# Builds the unit and integration tests (and the two executables the
# integration tests start) with sanitizers and runs them; any report fails.
# Under ASan+UBSan the fault tests (tests/fault) also run against the
# sanitized executables.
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
# GCC warns that TSan does not model atomic_thread_fence (used inside Asio) on
# every instantiation; the race checks are unaffected, the log is unreadable.
[[ $sanitize == thread ]] && flags+=" -Wno-tsan"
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

# The fault and abuse tests against the ASan+UBSan agent and development
# gateway: the real executables under faults, and a leak check at their exit
# (the service stop test expects status 0). Fewer restart cycles and a shorter
# flood than the plain run; FAULT_UNDER_ASAN=0 leaves this out.
if [[ $sanitize == address,undefined && ${FAULT_UNDER_ASAN:-1} == 1 ]]; then
  log "running the fault tests against the -fsanitize=$sanitize executables"
  if ! VORTLIN_FAULT_RESTART_CYCLES=${VORTLIN_FAULT_RESTART_CYCLES:-5} \
       VORTLIN_FAULT_FLOOD_SECONDS=${VORTLIN_FAULT_FLOOD_SECONDS:-5} \
       /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/fault" \
         --agent="$build/vortlin-links-agent" --devgateway="$build/vortlin-devgateway"; then
    echo "fault tests failed against the -fsanitize=$sanitize executables" >&2
    status=1
  fi
fi
exit $status
