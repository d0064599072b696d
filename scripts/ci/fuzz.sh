#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a
# bounded time from its seed corpus. A crash, a sanitizer report, a broken
# property, a time-out or running out of memory fails the stage; the input is
# kept in the build folder (crash-*, timeout-*, oom-*).
# Usage: scripts/ci/fuzz.sh [seconds per target]   (default FUZZ_SECONDS or 40)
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

# The clang 16 runtime looks for llvm-symbolizer-16 only; any version reads its output.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}; break; fi
done

summary=$build/fuzz-summary.txt
: >"$summary"
status=0
for src in "$root"/tests/fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  seeds=$root/tests/fuzz/corpus/${name%_fuzz}
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  work=$build/corpus/$name
  mkdir -p "$work" "$build/artifacts"
  log "fuzzing $name for ${seconds}s"
  set +e
  "$build/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$work" "$seeds" >"$build/$name.log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' | tail -1)
  echo "$name runs=${runs:-?} rc=$rc" | tee -a "$summary"
  if ((rc != 0)); then
    tail -60 "$build/$name.log" >&2
    status=1
  fi
done
exit $status
