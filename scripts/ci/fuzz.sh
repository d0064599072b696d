#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a
# bounded time from its seed corpus. A crash, a sanitizer report, a broken
# property, a time-out or running out of memory fails the stage; the input is
# kept in the build folder (crash-*, timeout-*, oom-*). As many targets run
# at once as there are jobs (scripts/ci/lib.sh), each for the whole time.
# Usage: scripts/ci/fuzz.sh [seconds per target]   (default FUZZ_SECONDS or 40)
# BUILD_ONLY=1 builds and runs nothing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-${FUZZ_SECONDS:-40}}
build=${FUZZ_BUILD:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}
cc=${FUZZ_CC:-clang-16}

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
log "building the fuzz targets"
cmake --build "$build" -j "$jobs"
[[ ${BUILD_ONLY:-0} == 1 ]] && exit 0

# The clang 16 runtime looks for llvm-symbolizer-16 only; any version reads its output.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}; break; fi
done

summary=$build/fuzz-summary.txt
: >"$summary"
fuzz_target() {
  local name=$1 seeds=$root/tests/fuzz/corpus/${1%_fuzz} rc runs
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  local work=$build/corpus/$name
  mkdir -p "$work" "$build/artifacts"
  log "fuzzing $name for ${seconds}s"
  set +e
  "$build/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$work" "$seeds" >"$build/$name.log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' | tail -1) || true
  echo "$name runs=${runs:-?} rc=$rc" | tee -a "$summary"
  if ((rc != 0)); then
    tail -60 "$build/$name.log" >&2
    return 1
  fi
}
status=0
running=0
for src in "$root"/tests/fuzz/*_fuzz.cc; do
  if ((running == jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_target "$(basename "$src" .cc)" &
  running=$((running + 1))
done
for ((; running > 0; running--)); do
  wait -n || status=1
done
exit $status
