#!/usr/bin/env bash
# Builds the unit and integration tests (and the two executables the
# integration tests start) with sanitizers and runs them; any report fails.
# Under ASan+UBSan the fault tests (tests/fault) also run against the
# sanitized executables.
# Usage: scripts/ci/sanitizer.sh address,undefined|thread [build folder]
# BUILD_ONLY=1 builds and runs nothing.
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
[[ ${BUILD_ONLY:-0} == 1 ]] && exit 0

# The binaries are run directly, not one process per test case, which keeps
# the start-up cost of the sanitizer runtimes out; each binary's cases are
# split into $jobs shards run at once (GoogleTest's own sharding), as ctest
# runs the cases of the plain build side by side. A shard's output is shown
# when it has ended, whole.
run_shards() {
  local t=$1 i pids=() status=0
  for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
      "$build/tests/$t" --gtest_brief=1 ${GTEST_FILTER:+--gtest_filter=$GTEST_FILTER} >"$build/$t.shard$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      grep -E '^\[(==========|  PASSED  )\]' "$build/$t.shard$i.log" | sed "s/^/shard $i: /"
    else
      cat "$build/$t.shard$i.log"
      echo "$t shard $i of $jobs failed under -fsanitize=$sanitize" >&2
      status=1
    fi
  done
  return $status
}
status=0
for t in unit_tests integration_tests; do
  log "running $t under -fsanitize=$sanitize ($jobs shards)"
  run_shards "$t" || status=1
done

# The fault and abuse tests against the ASan+UBSan agent and development
# gateway: the real executables under faults, and a leak check at their exit
# (the service stop test expects status 0). Fewer restart cycles and a shorter
# flood than the plain run; FAULT_UNDER_ASAN=0 leaves this out. The tests
# mostly wait (on restarts, time limits), so $jobs of them run at once.
if [[ $sanitize == address,undefined && ${FAULT_UNDER_ASAN:-1} == 1 ]]; then
  log "running the fault tests against the -fsanitize=$sanitize executables"
  if ! VORTLIN_FAULT_RESTART_CYCLES=${VORTLIN_FAULT_RESTART_CYCLES:-5} \
       VORTLIN_FAULT_FLOOD_SECONDS=${VORTLIN_FAULT_FLOOD_SECONDS:-5} \
       /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" "$root/tests/fault" \
         --agent="$build/vortlin-links-agent" --devgateway="$build/vortlin-devgateway"; then
    echo "fault tests failed against the -fsanitize=$sanitize executables" >&2
    status=1
  fi
fi
exit $status
